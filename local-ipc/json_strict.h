// Parsing of JSON that comes from outside the process (files, peers): stricter
// than the library's default, which silently keeps the last of two members of
// the same name.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "local-ipc/base/result.h"

namespace brackwen::ipc {

// Deepest nesting of arrays and objects accepted: enough for every document
// of ours, shallow enough that no recursive walk over a value can exhaust the
// stack.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses one JSON value (surrounding whitespace allowed) keeping member
// order. Refuses malformed text, an object that names a member twice and
// nesting deeper than kMaxJsonDepth, with the error code "invalid_json". The
// messages never quote the input.
Result<nlohmann::ordered_json, Error> parse_json_strict(std::string_view text);

}  // namespace brackwen::ipc
