#pragma once

#include <string_view>

namespace brackwen::projection {

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates
// or code points above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace brackwen::projection
