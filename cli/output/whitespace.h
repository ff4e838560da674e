// Unicode white space at the ends of a text.
#pragma once

#include <string_view>

namespace brackwen::cli {

// `text` without the White_Space characters (tab to carriage return, blank,
// NEL, no-break space and the other Unicode spaces) at both ends. Bytes that
// are not valid UTF-8 count as text.
std::string_view trim_whitespace(std::string_view text);

}  // namespace brackwen::cli
