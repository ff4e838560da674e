// Compact JSON output of the Daemon. The JSON library's compact form already
// matches the Daemon's: no blanks, the standard escapes, control characters
// as \b \t \n \f \r or \u00xx in lower case, every other character unchanged
// (pinned by the tests). So these helpers only add what it lacks: an error
// value instead of an exception for a string that is not UTF-8, and times.
//
// Records are written from `nlohmann::ordered_json` (members in the order
// they were added, i.e. declaration order); an object built as a map is
// written from `nlohmann::json`, whose members come out in ascending byte
// order of their names.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "local-ipc/base/result.h"
#include "local-ipc/json/timestamp.h"

namespace brackwen::json {

inline constexpr std::string_view kEncodeErrorCode = "json_encode_error";

// Fails only when a string is not valid UTF-8; the error's message is the
// encoder's.
Result<std::string, Error> write_json(const nlohmann::ordered_json& value);
Result<std::string, Error> write_json(const nlohmann::json& value);

// Appends `text` as a JSON string literal, for documents built directly in a
// byte buffer.
Result<void, Error> append_json_string(std::string& out, std::string_view text);

// Appends `value` compactly with the members of every object inside it in
// ascending byte order of their names, whatever order the value holds, as
// carried values are written. Fails on a string that is not UTF-8 and on a
// value that holds no JSON (an out-of-range integer marker).
Result<void, Error> append_sorted_json(std::string& out, const nlohmann::ordered_json& value);

}  // namespace brackwen::json
