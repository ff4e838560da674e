// A successful command result: a JSON value, a text (a Prompt-mode reply or a
// help text) or raw reply bytes (the device sign-in answers, which their
// command parses itself).
#pragma once

#include <string>
#include <variant>

#include "cli/output/cli_error.h"

namespace brackwen::cli {

struct ReplyText {
  std::string text;
  bool operator==(const ReplyText&) const = default;
};

struct ReplyBytes {
  std::string bytes;
  bool operator==(const ReplyBytes&) const = default;
};

using DaemonReply = std::variant<Json, ReplyText, ReplyBytes>;

// The JSON value of a reply; a text or raw bytes give "invalid_response".
bool expect_valid_reply(DaemonReply reply, Json& out, CliError& error);

}  // namespace brackwen::cli
