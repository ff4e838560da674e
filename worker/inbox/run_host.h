// What the inbox work borrows from the run that serves one Agent: the state
// it reads, and the run's own steps that belong to the worker program (the
// entry re-check, the turn helpers, the checkout sync and the harness). The
// program gives the real ones; tests give stand-ins.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "local-ipc/base/result.h"
#include "local-ipc/clock.h"
#include "local-ipc/json/timestamp.h"
#include "worker/inbox/remote_error.h"
#include "worker/registry/lock_file.h"
#include "worker/registry/state_root.h"
#include "worker/turn/run_context.h"
#include "worker/types/workspace_access.h"

namespace brackwen::worker::inbox {

// Why a step of the served run failed: a remote outcome (the only kind the
// loop may retry), a file-system or journal error, or a fixed message (the
// run's own error, which may say what invalid data it refused).
struct ServeError {
  std::variant<RemoteError, IoError, RunError> value;

  static ServeError message(std::string_view text) { return {RunError(text)}; }
  const RemoteError* remote() const { return std::get_if<RemoteError>(&value); }
  bool operator==(const ServeError&) const = default;
};
template <class T>
using ServeResult = Result<T, ServeError>;

// `error` with `step` added as the caller of the step that refused invalid
// data (worker::at_step); any other error as it is.
inline ServeError at_step(ServeError error, std::string_view step) {
  if (auto* run = std::get_if<RunError>(&error.value)) {
    *run = worker::at_step(std::move(*run), step);
  }
  return error;
}

// The route of an event as the turn helpers take it.
struct TurnRoute {
  bool topic = false;
  std::string peer_or_topic;  // the DM's peer user, or the Topic
  std::string conversation_id;
  // DM: the membership start; Topic: the participation and grant starts.
  std::optional<json::Timestamp> first;
  std::optional<json::Timestamp> second;
};

// What the harness preflight gives: the model provider's identity text and
// whatever else the harness needs for its turn.
struct TurnModel {
  virtual ~TurnModel() = default;
  std::string provider;
};

struct HarnessTurnRequest {
  std::string harness;
  WorkspaceAccess access = WorkspaceAccess::kNone;
  std::string prompt_document;
  std::shared_ptr<const TurnModel> model;
  std::optional<std::string> resume_session;
  std::string sessions_dir;
};

struct HarnessTurn {
  std::string reply;
  std::optional<std::string> session;
};

struct CheckoutSyncRequest {
  std::string repo;
  std::string checkout_path;
  std::string baseline;
  std::string branch;
  std::string base;  // from the journal, possibly empty
  bool sync = false;
  std::shared_ptr<std::atomic<bool>> cancel;
};

class RunHost {
 public:
  virtual ~RunHost() = default;

  virtual const Clock& clock() const = 0;
  virtual const StateRoot& root() const = 0;
  // The entry as the run started with it, and its effective settings.
  virtual const ManagedEntry& entry() const = 0;
  virtual const Settings& settings() const = 0;
  virtual const std::string& binding() const = 0;
  virtual const std::string& checkout_path() const = 0;

  // The registry must still give the same entry and credential.
  virtual ServeResult<void> recheck_entry() const = 0;

  // The turn helpers of the worker program.
  virtual ServeResult<LockHandle> lock_turn() const = 0;
  virtual std::string build_turn_scope(const TurnRoute& route, const StateJson& guard,
                                       std::string_view sender) const = 0;
  virtual bool entry_matches_sender(const TurnRoute& route, std::string_view user) const = 0;
  virtual bool entry_allows_workspace_read(const TurnRoute& route, std::string_view user) const = 0;
  // The path of the scope's private harness sessions directory.
  virtual ServeResult<std::string> ensure_sessions_dir(std::string_view scope) const = 0;
  virtual ServeResult<std::string> worktree_guidance(std::string_view harness,
                                                     std::string_view prompt,
                                                     WorkspaceAccess access,
                                                     bool sender_match) const = 0;

  // The checkout brought up to date with the baseline; the turn lock travels
  // with the work and comes back. Gives the new base.
  virtual boost::asio::awaitable<ServeResult<std::string>> sync_checkout(
      CheckoutSyncRequest request, LockHandle& turn_lock) = 0;
  // jcode only: the executable checked and the model settings read.
  virtual boost::asio::awaitable<ServeResult<std::shared_ptr<const TurnModel>>> preflight_harness(
      std::string jcode, std::optional<std::string> env_file, std::string repo, std::string route_a,
      std::string route_b, bool loopback_origin) = 0;
  virtual boost::asio::awaitable<ServeResult<HarnessTurn>> dispatch_harness(
      HarnessTurnRequest request) = 0;
};

}  // namespace brackwen::worker::inbox
