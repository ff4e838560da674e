// A syntax check of JSON text that builds nothing: for bytes that were
// written as JSON and are only handed on, where a parse would cost far more
// than the check needs.
#pragma once

#include <string_view>

namespace brackwen::json {

// True when `text` is exactly one JSON value, with optional white space
// around it; the same texts the library's strict accept takes, apart from a
// NUL byte, which is refused everywhere (the library takes one for the end
// of the text). So: a leading UTF-8 byte order mark is skipped; strings hold
// well-formed UTF-8, no control characters and only the standard escapes,
// with surrogates in pairs; a number must not overflow a double. Nesting
// depth is not limited: the check is iterative.
bool is_json_text(std::string_view text);

}  // namespace brackwen::json
