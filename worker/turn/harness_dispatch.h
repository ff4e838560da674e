// One harness turn of an Agent: the prompt document with its workspace-access
// guidance, and the dispatch to the harness the entry names. The jcode
// harness itself sits behind JcodeHarness, which the harness module fills;
// the codex harness is accepted as configuration but runs no turn here.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local-ipc/base/result.h"
#include "worker/turn/harness_error.h"
#include "worker/turn/run_context.h"
#include "worker/types/workspace_access.h"

namespace brackwen::worker {

// The model settings a jcode preflight read. The turn itself reads only the
// provider identity, which keys the turn's model session.
class JcodeModelSettings {
 public:
  virtual ~JcodeModelSettings() = default;
  virtual std::string provider_identity() const = 0;
};

// The checks before a jcode turn: the executable and the model settings.
struct JcodePreflightRequest {
  std::string executable;               // the entry's "jcode"
  std::optional<std::string> env_file;  // the entry's "jcodeEnvFile"
  std::string state_root_path;
  std::string repo_path;
  std::string route_ids[2];  // two identifiers of the admitted route
  bool loopback_http = false;
};

struct JcodeTurnRequest {
  std::string prompt;  // the prompt document's compact JSON text
  std::shared_ptr<const JcodeModelSettings> model_settings;
  std::optional<std::string> resume_session;
  std::string sessions_dir;
  std::string state_root_path;
  std::string repo_path;
  std::string executable;
};

// A turn's answer: the reply text and the harness session to resume next.
struct HarnessTurn {
  std::string reply;
  std::optional<std::string> session_id;
};

using ModelSettingsResult = Result<std::shared_ptr<const JcodeModelSettings>, HarnessError>;

class JcodeHarness {
 public:
  virtual ~JcodeHarness() = default;
  virtual ModelSettingsResult preflight(const JcodePreflightRequest& request) = 0;
  // One jcode turn; dropping the operation ends the turn and its child.
  virtual boost::asio::awaitable<Result<HarnessTurn, HarnessError>> run_turn(
      JcodeTurnRequest request) = 0;
};

// The harness as the per-event handler settled it for one event.
struct HarnessSettings {
  std::string name;  // "codex" or "jcode"
  WorkspaceAccess access = WorkspaceAccess::kNone;
  std::string repo;
  std::string baseline;
  std::string branch;
  std::string executable;
  std::optional<std::string> env_file;
};

// The inputs of the turn itself.
struct TurnInputs {
  std::string final_prompt;
  std::shared_ptr<const JcodeModelSettings> model_settings;  // jcode only
  std::optional<std::string> resume_session;
  std::string sessions_dir;
};

// The prompt document's compact JSON text: the request, and for jcode the
// guidance for `access` and the Agent's introduction. A prompt or an
// introduction that holds the credential is `InvalidPrompt`: the model must
// never see it.
Result<std::string, HarnessError> worktree_guidance(std::string_view harness,
                                                    std::string_view prompt,
                                                    const Settings& settings,
                                                    std::string_view credential,
                                                    WorkspaceAccess access, bool sender_matches);

// Runs the turn with the harness the settings name. A harness failure is its
// fixed text; the handler decides what becomes of the event.
boost::asio::awaitable<RunResult<HarnessTurn>> dispatch_harness(const RunContext& context,
                                                                HarnessSettings harness,
                                                                TurnInputs inputs,
                                                                JcodeHarness& jcode);

}  // namespace brackwen::worker
