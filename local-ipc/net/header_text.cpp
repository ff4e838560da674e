/*
 * Finds a header by scanning the whole list, so that a second occurrence is noticed.
 */
#include "local-ipc/net/header_text.h"

namespace brackwen::net {

std::optional<std::string> single_header_text(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [n, v] : headers) {
    // The match is case-sensitive.
    if (n != name) continue;
    if (found) return std::nullopt;
    found = &v;
  }
  if (!found) return std::nullopt;
  // An empty value passes and comes back as an empty string, distinct from absent.
  for (unsigned char c : *found) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  return *found;
}

}  // namespace brackwen::net
