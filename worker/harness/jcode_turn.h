// One jcode turn for one inbox event: a throw-away private home, a private
// copy of the harness run through its descriptor, a cleared environment and
// one model endpoint, the relay started for this turn and this child alone.
// After the harness exits, its report and session are checked and the
// session is kept in binding.json for the conversation's next turn.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "local-ipc/base/result.h"
#include "worker/harness/jcode_launch.h"
#include "worker/turn/harness_error.h"

namespace brackwen::worker::harness {

inline constexpr std::size_t kMaxPromptBytes = 131072;
inline constexpr std::size_t kMaxReportText = 65536;
inline constexpr std::size_t kMaxHarnessOutput = 524288;

struct TurnLimits {
  // How long the harness may run.
  std::chrono::milliseconds run = std::chrono::seconds(240);
  // How long a harness that was ended may take to be gone.
  std::chrono::milliseconds exit = std::chrono::seconds(5);
};

struct JcodeTurnInput {
  HarnessContext context;  // from the event's preflight; holds the provider key
  std::string prompt;
  std::optional<std::string> continue_session;
  std::string executable_path;
  std::string session_dir_path;  // the Agent's native-sessions directory
};

struct JcodeTurnOutcome {
  std::string text;
  std::string session_id;
};

// Runs the turn on the caller's executor. Dropping it early ends the harness
// and the relay; the turn directory is then removed by the next turn. Prints
// and logs nothing.
boost::asio::awaitable<Result<JcodeTurnOutcome, HarnessError>> run_jcode_turn(
    JcodeTurnInput input, TurnLimits limits = {});

}  // namespace brackwen::worker::harness
