// Unicode character classes that the text rules of state files test. The
// tables come from scripts/gen-unicode-class-table, which names the Unicode
// version they were made from in them.
#pragma once

#include <string_view>

namespace brackwen::ipc {

// General Category L*, M*, N*, P* or S* (letters, marks, numbers,
// punctuation, symbols); U+0020 and every other separator or control are not.
bool is_graphic_char(char32_t c);
bool is_alphabetic_char(char32_t c);
// General Category N* (Nd, Nl, No).
bool is_numeric_char(char32_t c);
bool is_grapheme_extend_char(char32_t c);
bool is_white_space_char(char32_t c);

// `text` without the White_Space characters at both ends. `text` must be
// well-formed UTF-8 (callers check first); ill-formed input comes back as is.
std::string_view trim_white_space(std::string_view text);

}  // namespace brackwen::ipc
