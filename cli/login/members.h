// Reading the members of a reply object for the CLI's records: by exact
// key, a missing member left to the record's default, a member of the wrong
// JSON type a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cli/output/cli_error.h"

namespace brackwen::cli {

const Json* find_member(const Json& object, const char* name);
// A string member; a missing one fails only when `required`.
bool read_text_member(const Json& object, const char* name, std::string& out, bool required);
// A string or null member; missing and null leave `out` empty.
bool read_optional_text_member(const Json& object, const char* name,
                               std::optional<std::string>& out);
// An unsigned 64-bit integer member: digits only, no sign, fraction or
// exponent. A missing one fails only when `required`.
bool read_count_member(const Json& object, const char* name, std::uint64_t& out, bool required);

}  // namespace brackwen::cli
