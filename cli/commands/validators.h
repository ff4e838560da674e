// Checks of option values and positional identifiers shared by several
// commands, and the reader of a JSON request body file. Accepted values are
// used exactly as typed; a refused one ends the command with
// "invalid_usage" before anything is sent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cli/commands/parser.h"
#include "cli/output/cli_error.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

// Largest body file accepted.
inline constexpr std::size_t kBodyFileLimit = 1048576;

// Letters, digits, ".", "_" and "-", not empty, not "." or "..".
Result<std::string, CliError> validate_resource_id(std::string_view text);

// "usr_" and 32 lower-case hexadecimal digits.
bool is_canonical_user_id(std::string_view text);

// --id: 1 to 40 bytes of a-z, 0-9, "_" and "-", starting with a letter.
Result<std::string, CliError> validate_agent_slug(const OptionMap& options);

// --idempotency-key when given: 1 to 128 visible ASCII bytes.
Result<std::optional<std::string>, CliError> validate_idempotency_key(const OptionMap& options);

// The bytes of an ordinary file holding one UTF-8 JSON object of at most
// 1 MiB, unchanged. Every failure gives the one body-file message.
Result<std::string, CliError> read_body_file(std::string_view path);

}  // namespace brackwen::cli
