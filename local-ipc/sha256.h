// SHA-256 digests and the lower-case hexadecimal names made from them (file
// names of origins, profile keys).
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace brackwen::ipc {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view bytes);

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Two lower-case hex digits per byte, high nibble first.
std::string hex_lower(std::span<const unsigned char> bytes);

}  // namespace brackwen::ipc
