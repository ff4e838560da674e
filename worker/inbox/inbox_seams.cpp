/*
 * Turns the status check, the inbox loop and the closing step of one run into coroutines over a
 * shared SeamState, and adapts the worker's turn helpers to the RunHost interface that the loop
 * serves through. The check has to succeed first, because it stores the client without which the
 * other two do nothing. The loop then builds the host, races polling against the stop, and hands
 * the pending preparation to the closing step through the loop state. Helper failures become
 * ServeError on the way in and plain run text on the way out. Client and host are released by the
 * io_context, not by the closing step.
 */
#include "worker/inbox/inbox_seams.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <variant>

#include "local-ipc/run_blocking.h"
#include "worker/inbox/agent_status_check.h"
#include "worker/inbox/inbox_loop.h"
#include "worker/turn/turn_helpers.h"
#include "worker/worktree/checkout_sync.h"

namespace brackwen::worker::inbox {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Wraps plain text as the RunError alternative, so run_error_text later returns it unchanged.
ServeError message(RunError text) { return ServeError{std::move(text)}; }

// The topic flag decides how the shared fields are read. A topic route needs a plain first
// timestamp, so a missing one becomes the default Timestamp, while a direct route keeps it
// optional and drops second.
worker::TurnRoute turn_route(const TurnRoute& route) {
  if (route.topic) {
    return worker::TopicRoute{route.peer_or_topic, route.conversation_id,
                              route.first.value_or(json::Timestamp{}), route.second};
  }
  return worker::DirectRoute{route.peer_or_topic, route.conversation_id, route.first};
}

// The harness's model settings carried through the handler, which reads
// only the provider.
struct JcodeTurnModel final : TurnModel {
  // Filled by preflight_harness and recovered in dispatch_harness by a dynamic_cast from the
  // TurnModel pointer.
  std::shared_ptr<const JcodeModelSettings> settings;
};

// What the three seams of one run share: the client the check obtained and
// the host the loop serves through.
struct SeamState {
  // Borrowed, so the harness must outlive the coroutines that dereference it.
  JcodeHarness* jcode = nullptr;
  CheckoutSyncFn sync;
  // Empty until the check succeeds; the loop and the closing step test it before doing anything.
  std::optional<AgentApiClient> client;
  // Refers to the RunContext given to the loop, so that context has to stay alive until this is
  // reset.
  std::unique_ptr<ContextRunHost> host;
};

// Lets go of a run's client and host when the run's io_context shuts down,
// whichever way the run ended: their pooled connections and timers belong
// to that context and must not outlive it.
class RunScopedRelease final : public asio::execution_context::service {
 public:
  using key_type = RunScopedRelease;
  // Asio finds the service by this id, which gives one instance per execution context.
  static inline asio::execution_context::id id;

  explicit RunScopedRelease(asio::execution_context& context) : service(context) {}
  void hold(std::shared_ptr<SeamState> state) { states_.push_back(std::move(state)); }

 private:
  // Resets the members instead of only dropping the pointers, since the seam lambdas share the
  // same state and would keep client and host alive. The host goes first: its destructor waits for
  // the blocking thread.
  void shutdown() override {
    for (auto& state : states_) {
      state->host.reset();
      state->client.reset();
    }
    states_.clear();
  }

  std::vector<std::shared_ptr<SeamState>> states_;
};

}  // namespace

RunError run_error_text(const ServeError& error) {
  if (const auto* remote = std::get_if<RemoteError>(&error.value)) {
    return remote_error_display(*remote);
  }
  if (const auto* io = std::get_if<IoError>(&error.value)) return io_error_text(*io);
  // The last alternative is taken without a test, so a further kind in ServeError needs its own
  // branch above or std::get throws.
  return std::get<RunError>(error.value);
}

ServeResult<std::string> sync_with_git(const CheckoutSyncRequest& request) {
  // The fields are positional and must follow the order of SyncRequest. The cancel flag goes in as
  // a raw pointer, which request keeps valid during this synchronous call.
  worktree::SyncRequest sync{request.repo, request.baseline, request.checkout_path, request.branch,
                             request.base, request.sync,     request.cancel.get()};
  auto synced = worktree::sync_managed_checkout(sync);
  if (!synced) return fail(message(synced.error().message));
  return synced->baseline_commit;
}

ContextRunHost::ContextRunHost(const RunContext& context, JcodeHarness& jcode, CheckoutSyncFn sync,
                               const Clock& clock)
    : context_(context), jcode_(jcode), sync_(std::move(sync)), clock_(clock) {}

// Lets work already queued finish, whereas the pool's own destructor would stop the pool before
// joining. The calling thread blocks until then.
ContextRunHost::~ContextRunHost() { blocking_.join(); }

ServeResult<void> ContextRunHost::recheck_entry() const {
  // Only success or failure is used; the freshly loaded entry is dropped and the context keeps its
  // own.
  auto same = load_managed_entry_for_turn(context_);
  if (!same) return fail(message(same.error()));
  return {};
}

ServeResult<LockHandle> ContextRunHost::lock_turn() const {
  auto lock = lock_agent_turn(context_);
  if (!lock) return fail(message(lock.error()));
  // Moved out, so the caller owns the lock from here on.
  return std::move(lock).value();
}

std::string ContextRunHost::build_turn_scope(const TurnRoute& route, const StateJson& guard,
                                             std::string_view sender) const {
  // The worker:: qualifier is needed, because the bare name would find this member function
  // instead of the helper.
  return worker::build_turn_scope(context_, turn_route(route), guard, sender);
}

bool ContextRunHost::entry_matches_sender(const TurnRoute& route, std::string_view user) const {
  return worker::entry_matches_sender(context_, turn_route(route), user);
}

bool ContextRunHost::entry_allows_workspace_read(const TurnRoute& route,
                                                 std::string_view user) const {
  return worker::entry_allows_workspace_read(context_, turn_route(route), user);
}

ServeResult<std::string> ContextRunHost::ensure_sessions_dir(std::string_view scope) const {
  auto dir = ensure_native_sessions_dir(context_, scope);
  if (!dir) return fail(message(dir.error()));
  return dir->path;
}

ServeResult<std::string> ContextRunHost::worktree_guidance(std::string_view harness,
                                                           std::string_view prompt,
                                                           WorkspaceAccess access,
                                                           bool sender_match) const {
  auto document = worker::worktree_guidance(harness, prompt, context_.settings, context_.credential,
                                            access, sender_match);
  if (!document) return fail(message(RunError(harness_error_text(document.error()))));
  return std::move(document).value();
}

asio::awaitable<ServeResult<std::string>> ContextRunHost::sync_checkout(CheckoutSyncRequest request,
                                                                        LockHandle& turn_lock) {
  // The turn lock stays held here while the blocking thread works; the
  // cancel flag tells it when nobody waits any more.
  (void)turn_lock;
  CheckoutSyncFn& sync = sync_;
  // Both captures are references, to the host's sync_ and to the request in this coroutine's
  // frame, so both must live until the call returns. The pool has one thread, so syncs of one host
  // run one after another.
  auto synced = co_await ipc::run_blocking(blocking_, [&sync, &request] { return sync(request); });
  co_return synced;
}

asio::awaitable<ServeResult<std::shared_ptr<const TurnModel>>> ContextRunHost::preflight_harness(
    std::string jcode, std::optional<std::string> env_file, std::string repo, std::string route_a,
    std::string route_b, bool loopback_origin) {
  JcodePreflightRequest request{std::move(jcode),
                                std::move(env_file),
                                context_.root_path,
                                std::move(repo),
                                {std::move(route_a), std::move(route_b)},
                                loopback_origin};
  // An ordinary call without a co_await, so the thread running this coroutine is occupied until
  // the preflight returns.
  auto settings = jcode_.preflight(request);
  if (!settings) co_return fail(message(RunError(harness_error_text(settings.error()))));
  auto model = std::make_shared<JcodeTurnModel>();
  // Read before the next line moves the settings pointer away.
  model->provider = (*settings)->provider_identity();
  model->settings = std::move(*settings);
  co_return std::shared_ptr<const TurnModel>(std::move(model));
}

asio::awaitable<ServeResult<HarnessTurn>> ContextRunHost::dispatch_harness(
    HarnessTurnRequest request) {
  // A harness name other than jcode or codex leaves the executable at its default.
  HarnessSettings settings;
  settings.name = request.harness;
  settings.access = request.access;
  // The executable is the entry's member named after its harness.
  if (request.harness == "jcode") {
    settings.executable = context_.entry.config.jcode;
  } else if (request.harness == "codex") {
    settings.executable = context_.entry.config.codex;
  }
  TurnInputs inputs;
  inputs.final_prompt = std::move(request.prompt_document);
  // Gives null for an absent model as well as for one of another type; model_settings then stays
  // unset.
  if (const auto* model = dynamic_cast<const JcodeTurnModel*>(request.model.get())) {
    inputs.model_settings = model->settings;
  }
  inputs.resume_session = std::move(request.resume_session);
  inputs.sessions_dir = std::move(request.sessions_dir);
  auto running = worker::dispatch_harness(context_, std::move(settings), std::move(inputs), jcode_);
  auto turn = co_await std::move(running);
  if (!turn) co_return fail(message(turn.error()));
  co_return HarnessTurn{std::move(turn->reply), std::move(turn->session_id)};
}

RunSeams inbox_run_seams(JcodeHarness& jcode, CheckoutSyncFn sync) {
  // Each lambda holds a share of this state. The captures live in the lambda objects and not in
  // the coroutine frames, so the RunSeams must outlive every awaitable obtained from it.
  auto state = std::make_shared<SeamState>();
  state->jcode = &jcode;
  state->sync = std::move(sync);
  RunSeams seams;
  seams.check_status = [state](const RunContext& context) -> asio::awaitable<RunResult<void>> {
    const ManagedConfig& entry = context.entry.config;
    auto client =
        co_await check_agent_status(context.api_origin, context.credential, entry.sender_id,
                                    context.connection_id, entry.topic_id);
    // Leaves the client empty, which turns a later loop or closing step into a no-op.
    if (!client) co_return fail(remote_error_display(client.error()));
    auto executor = co_await asio::this_coro::executor;
    // The service is created on first use and found again afterwards. Registering before the
    // client is stored means there is no moment when a stored client lacks a release.
    asio::use_service<RunScopedRelease>(asio::query(executor, asio::execution::context))
        .hold(state);
    state->client.emplace(std::move(client).value());
    co_return RunResult<void>();
  };
  seams.loop = [state](const RunContext& context, const RunIdentifiers&, net::StopSignal& stop,
                       RunLoopState& loop_state) -> asio::awaitable<RunResult<void>> {
    if (!state->client) co_return RunResult<void>();
    state->host = std::make_unique<ContextRunHost>(context, *state->jcode, state->sync);
    // Starts from the presence time left in the loop state, so the heartbeat schedule carries on
    // from an earlier loop.
    InboxRun run{*state->host, *state->client, loop_state.presence_due, std::nullopt};
    RunResult<void> result;
    // A stop that has already fired skips polling, and the run ends as a success.
    if (!stop.fired()) {
      auto polling = poll_agent_inbox(run);
      auto stopping = stop.wait();
      // Whichever side finishes first cancels the other; index 0 means that polling ended by
      // itself.
      auto raced = co_await (std::move(polling) || std::move(stopping));
      // The stop is tested again because both can finish together. In that case the stop wins and
      // a polling error is not reported.
      if (raced.index() == 0 && !stop.fired()) {
        ServeResult<void> ended = std::get<0>(std::move(raced));
        if (!ended) result = fail(run_error_text(ended.error()));
      }
    }
    // Done on the failure path too, so the closing step still receives a preparation left by a
    // loop that ended in an error.
    loop_state.presence_due = run.presence_due;
    loop_state.pending_preparation = std::move(run.pending_preparation);
    co_return result;
  };
  seams.finish = [state](const RunContext&, RunLoopState& loop_state) -> asio::awaitable<void> {
    if (!state->client || !state->host) co_return;
    co_await finish_run(std::move(loop_state.pending_preparation), *state->client, *state->host);
  };
  return seams;
}

}  // namespace brackwen::worker::inbox
