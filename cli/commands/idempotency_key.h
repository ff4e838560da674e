// The idempotency keys of the commands that create something once: the
// user's own key, checked, or one made from the system random source.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/parser.h"
#include "cli/output/cli_error.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

// The 32 lower-case hexadecimal digits of 16 bytes read as one unsigned
// little-endian 128-bit number.
std::string key_digits(const std::array<unsigned char, 16>& bytes);

// `prefix` and the digits of 16 fresh random bytes; none when the random
// source fails.
std::optional<std::string> generate_idempotency_key(std::string_view prefix);

// --idempotency-key when given: the general key check, then no comma, which
// the service would read as a list (`comma_message` says so).
Result<std::optional<std::string>, CliError> validate_single_idempotency_key(
    const OptionMap& options, std::string_view comma_message);

}  // namespace brackwen::cli
