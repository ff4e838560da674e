// The Agent Inbox as the run hands over to it: the status check that yields
// the Agent API client, the inbox loop raced against the stop, and the
// closing step; and the run host over the run context, whose turn steps are
// the worker program's own helpers, its checkout sync and its harness.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>

#include "worker/inbox/run_host.h"
#include "worker/turn/harness_dispatch.h"
#include "worker/turn/run_context.h"
#include "worker/turn/run_seams.h"

namespace brackwen::worker::inbox {

// Brings the managed checkout up to date; runs on a blocking thread and
// gives the new base.
using CheckoutSyncFn = std::function<ServeResult<std::string>(const CheckoutSyncRequest&)>;

// The managed-checkout sync of the worktree module.
ServeResult<std::string> sync_with_git(const CheckoutSyncRequest& request);

// The text after "Worker stopped: ".
RunError run_error_text(const ServeError& error);

class ContextRunHost final : public RunHost {
 public:
  ContextRunHost(const RunContext& context, JcodeHarness& jcode, CheckoutSyncFn sync,
                 const Clock& clock = SystemClock::instance());
  ~ContextRunHost() override;

  const Clock& clock() const override { return clock_; }
  const StateRoot& root() const override { return context_.root; }
  const ManagedEntry& entry() const override { return context_.entry; }
  const Settings& settings() const override { return context_.settings; }
  const std::string& binding() const override { return context_.binding; }
  const std::string& checkout_path() const override { return context_.checkout_path; }

  ServeResult<void> recheck_entry() const override;
  ServeResult<LockHandle> lock_turn() const override;
  std::string build_turn_scope(const TurnRoute& route, const StateJson& guard,
                               std::string_view sender) const override;
  bool entry_matches_sender(const TurnRoute& route, std::string_view user) const override;
  bool entry_allows_workspace_read(const TurnRoute& route, std::string_view user) const override;
  ServeResult<std::string> ensure_sessions_dir(std::string_view scope) const override;
  ServeResult<std::string> worktree_guidance(std::string_view harness, std::string_view prompt,
                                             WorkspaceAccess access,
                                             bool sender_match) const override;
  boost::asio::awaitable<ServeResult<std::string>> sync_checkout(CheckoutSyncRequest request,
                                                                 LockHandle& turn_lock) override;
  boost::asio::awaitable<ServeResult<std::shared_ptr<const TurnModel>>> preflight_harness(
      std::string jcode, std::optional<std::string> env_file, std::string repo, std::string route_a,
      std::string route_b, bool loopback_origin) override;
  boost::asio::awaitable<ServeResult<HarnessTurn>> dispatch_harness(
      HarnessTurnRequest request) override;

 private:
  const RunContext& context_;
  JcodeHarness& jcode_;
  CheckoutSyncFn sync_;
  const Clock& clock_;
  boost::asio::thread_pool blocking_{1};
};

// The seams `run` hands over to; `jcode` and `sync` outlive the run.
RunSeams inbox_run_seams(JcodeHarness& jcode, CheckoutSyncFn sync = sync_with_git);

}  // namespace brackwen::worker::inbox
