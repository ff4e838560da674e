// The last step of every command: the result on standard output or the
// error on standard error, as text or one JSON line.
#pragma once

#include <cstdio>
#include <string>

#include "cli/output/cli_error.h"
#include "cli/output/daemon_reply.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

// The bytes write_command_output writes: a text unchanged; JSON compact with
// a line feed under `json`; otherwise "OK", one "key: value" line per member
// of an object, or pretty JSON. Raw bytes give "invalid_response", a string
// that is not UTF-8 "output_error".
Result<std::string, CliError> render_command_output(const DaemonReply& reply, bool json);

// {"code", "connection_id", "diagnostic", "idempotency_key", "message",
// "request_id"}, each detail only when set.
Json error_json_object(const CliError& error);

// The bytes print_cli_error writes, after cleaning the error's texts of
// control characters.
std::string render_cli_error(const CliError& error, bool json);

// `prompt` is not consulted by either writer: the Prompt form is decided by
// what the Daemon was asked for.
Result<void, CliError> write_command_output(const DaemonReply& reply, bool json, bool prompt,
                                            std::FILE* out);
void print_cli_error(const CliError& error, bool json, bool prompt, std::FILE* err);

}  // namespace brackwen::cli
