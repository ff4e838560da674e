// UTF-8 checks and the per-character Unicode lower-case mapping used to make
// configured hosts canonical.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brackwen::ipc {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// The code points of well-formed UTF-8, or none.
std::optional<std::u32string> decode_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

// Lower-cases each character with its full Unicode lower-case mapping, one
// character at a time (no context-dependent rules: a final capital sigma also
// becomes U+03C3). None when the input is not well-formed UTF-8.
std::optional<std::string> utf8_lower_full(std::string_view bytes);

}  // namespace brackwen::ipc
