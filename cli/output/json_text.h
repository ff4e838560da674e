// The JSON that tolve prints. Object members come out in byte order of their
// keys, whatever order they arrived in. Besides the escapes JSON requires,
// DEL and the C1 controls (U+007F to U+009F) are written as \u00XX: U+009B
// alone can start a terminal control sequence. A reader gets the same value
// back.
#pragma once

#include <optional>
#include <string>

#include "cli/output/cli_error.h"

namespace brackwen::cli {

// No blanks between tokens. None when a string is not valid UTF-8.
std::optional<std::string> write_json_compact(const Json& value);


}  // namespace brackwen::cli
