// The Daemon's add, access and prepare requests on the standard input of
// `manage`, with `options` held as its exact source text and read a second
// time as `Options` (add, prepare) or an access target (access).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/timestamp.h"
#include "worker/types/manage_setup.h"
#include "worker/types/option_texts.h"

namespace brackwen::worker::enroll {

struct Request : ManageSetup {
  std::string action;
  std::string options;  // the member's source text
  std::optional<json::Timestamp> publish_before;

  bool operator==(const Request&) const = default;
};

struct Options : OptionTexts {
  std::string harness;
  std::string codex;
  std::string codex_env_file;
  std::string jcode;
  std::string jcode_env_file;
  std::string claude;
  std::string claude_env_file;
  std::string context_file;
  bool workspace_read = false;
  bool workspace_full = false;

  bool operator==(const Options&) const = default;
};

inline constexpr std::string_view kWorkspaceFullFalseMessage = "omit workspaceFull unless true";
inline constexpr std::string_view kTimestampMessage = "expected RFC3339 timestamp";

Result<Request, Error> parse_enroll_request(std::string_view text);
Result<Options, Error> parse_enroll_options(std::string_view text);

}  // namespace brackwen::worker::enroll
