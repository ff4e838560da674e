/*
 * Compares the length first, then the prefix, then holds the remaining characters to lower-case
 * hexadecimal, without allocating.
 */
#include "local-ipc/identifiers.h"

namespace brackwen::ipc {

bool is_prefixed_hex_id(std::string_view text, std::string_view prefix) noexcept {
  if (text.size() != prefix.size() + kIdDigits || !text.starts_with(prefix)) return false;
  for (char c : text.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace brackwen::ipc
