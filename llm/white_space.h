// Unicode white space (the White_Space property), which the provider files
// and texts are trimmed and split at.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brackwen::llm {

// `text` without leading and trailing white space. Text that is not valid
// UTF-8 is trimmed of ASCII white space only.
std::string_view trim_white_space(std::string_view text);

// The non-empty runs of `text` between white space.
std::vector<std::string_view> split_at_white_space(std::string_view text);

}  // namespace brackwen::llm
