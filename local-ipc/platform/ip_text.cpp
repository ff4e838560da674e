#include "local-ipc/platform/ip_text.h"

#include <arpa/inet.h>

#include <string>

namespace brackwen::ipc {

std::optional<std::array<unsigned char, 4>> parse_ipv4_text(std::string_view text) {
  std::array<unsigned char, 4> bytes{};
  // The copy supplies the terminating NUL that a string_view does not promise.
  if (::inet_pton(AF_INET, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::optional<std::array<unsigned char, 16>> parse_ipv6_text(std::string_view text) {
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

}  // namespace brackwen::ipc
