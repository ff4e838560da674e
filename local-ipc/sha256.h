// SHA-256 digests and the lower-case hexadecimal names made from them.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace brackwen::ipc {

std::array<unsigned char, 32> sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits, the high nibble of each byte first.
std::string sha256_hex(std::string_view bytes);

}  // namespace brackwen::ipc
