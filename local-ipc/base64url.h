// The URL-safe Base64 alphabet ("A"-"Z", "a"-"z", "0"-"9", "-", "_").
#pragma once

namespace brackwen::ipc {

// The value of one character of the alphabet, or -1.
constexpr int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace brackwen::ipc
