// IP addresses written as text, read as the system's resolver reads them
// (inet_pton): dotted decimal with four parts for IPv4, the RFC 4291 forms
// for IPv6. The text ends at its first NUL.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace brackwen::ipc {

// The four bytes, in network order.
std::optional<std::array<unsigned char, 4>> parse_ipv4_text(std::string_view text);
// The sixteen bytes, in network order.
std::optional<std::array<unsigned char, 16>> parse_ipv6_text(std::string_view text);

}  // namespace brackwen::ipc
