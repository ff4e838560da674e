// Keeps the bearer credential of an exchange and terminal control characters
// away from what tolve prints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/output/cli_error.h"
#include "cli/output/daemon_reply.h"

namespace brackwen::cli {

inline constexpr std::string_view kRedactedMarker = "[redacted]";

enum class LineBreaks { kKeep, kBlank };

// Every occurrence of `secret` (left to right, without overlap) becomes
// "[redacted]"; then every C0 control, DEL and C1 control becomes a blank,
// except TAB and LF with kKeep. CR always becomes a blank. An empty secret
// counts as none.
std::string redact_text(std::string_view text, std::optional<std::string_view> secret,
                        LineBreaks line_breaks);

// Code, message and request id (TAB and LF blanked) and the Prompt-mode text
// (TAB and LF kept); nothing else is touched.
void redact_cli_error(CliError& error, std::optional<std::string_view> secret);

// Strings get the secret replaced (no cleaning); members whose key contains
// the secret or names a credential are removed.
void redact_json_value(Json& value, std::optional<std::string_view> secret);

// A JSON reply through redact_json_value, a text through redact_text with TAB
// and LF kept; raw bytes stay.
void redact_reply_body(DaemonReply& reply, std::optional<std::string_view> secret);

}  // namespace brackwen::cli
