/*
 * Runs one harness turn, from the prompt to a checked report. run_jcode_turn refuses bad input,
 * opens the executable and the session directory, takes the turn lock, reads the binding and
 * starts run_locked on a strand; afterwards it removes the turn directory and, on success, stores
 * the binding with its new session. run_locked lays out the private directories, copy, config and
 * relay, spawns the child and hands over to wait_child_or_relay, where child, relay and timer
 * race. Failures inside the child's two halves travel as BranchFailure exceptions and become
 * HarnessError results again in child_branch.
 */
#include "worker/harness/jcode_turn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "llm/white_space.h"
#include "local-ipc/platform/dir_entries.h"
#include "local-ipc/platform/fd_io.h"
#include "local-ipc/platform/file_status.h"
#include "local-ipc/platform/loopback_listener.h"
#include "local-ipc/platform/process_id.h"
#include "local-ipc/sha256.h"
#include "worker/harness/jcode_files.h"
#include "worker/harness/model_relay.h"
#include "worker/harness/prompt_reference.h"
#include "worker/harness/relay_server.h"
#include "worker/registry/lock_file.h"
#include "worker/registry/turn_journal.h"

namespace brackwen::worker::harness {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completions arrive as an error code in a tuple instead of an exception, so each wait picks the
// HarnessError it stands for.
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kCopyBuffer = 8192;
constexpr std::string_view kCopyName = "jcode";
// Port 80 is HTTP's default, which clients may leave out of the Host header, while
// guard_relay_head wants address and port exactly; run_locked therefore gives up on such a
// listener.
constexpr std::uint16_t kRefusedRelayPort = 80;

// A failure of one half of the wait, thrown so that the other half is
// cancelled at once.
struct BranchFailure {
  HarnessError kind;
};

std::string join(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

// The private copy of the executable: created new with mode 0700, written,
// flushed and closed, then opened again read-only without following a
// link. That read-only descriptor is what runs, and while the copy runs the
// kernel refuses every write to it.
Result<ipc::UniqueFd, HarnessError> copy_executable(int source, const ipc::PrivateDir& turn_dir) {
  const std::string name(kCopyName);
  {
    // This writable descriptor closes at the end of the block, before the reopening below; Linux
    // refuses to execute a file that is still open for writing.
    auto copy = ipc::create_executable_entry(turn_dir.fd(), name);
    if (!copy) return fail(HarnessError::kIsolation);
    char buffer[kCopyBuffer];
    std::uint64_t total = 0;
    for (;;) {
      // The running total is also the read offset: after a first full buffer the next read asks
      // from byte 8192. A read of zero bytes is the end of the file.
      auto got = ipc::read_at(source, buffer, total);
      if (!got) return fail(HarnessError::kIsolation);
      if (*got == 0) break;
      total += *got;
      // Counting while copying keeps the limit even if the source has grown since it was opened. A
      // file of exactly kMaxExecutableBytes passes; one byte more fails before that piece is
      // written.
      if (total > kMaxExecutableBytes) return fail(HarnessError::kJcodeStockRequired);
      if (!ipc::write_all(copy->get(), std::string_view(buffer, *got))) {
        return fail(HarnessError::kIsolation);
      }
    }
    if (!ipc::sync_file(copy->get())) return fail(HarnessError::kIsolation);
  }
  auto copy = ipc::open_entry_read_only(turn_dir.fd(), name);
  if (!copy) return fail(HarnessError::kJcodeStockRequired);
  // The size is asked of the descriptor that will run, so the limit holds for the file as reopened
  // and not just for the bytes counted above.
  const auto size = ipc::regular_file_size(copy->get());
  if (!size || *size > kMaxExecutableBytes) return fail(HarnessError::kJcodeStockRequired);
  return std::move(copy).value();
}

// Turns any failure into kIsolation, so that run_locked can test its four directories in one
// condition.
Result<ipc::PrivateDir, HarnessError> make_private_dir(const std::string& path) {
  auto dir = ipc::open_private_dir(path, true);
  if (!dir) return fail(HarnessError::kIsolation);
  return std::move(*dir);
}

// Reads the output to its end. Past the limit the group is ended at once,
// so that a child blocked on a full pipe cannot hold the wait.
asio::awaitable<std::string> read_output(ipc::ChildInJob& child,
                                         asio::posix::stream_descriptor& pipe) {
  std::string out;
  char buffer[16384];
  for (;;) {
    auto [ec, got] = co_await pipe.async_read_some(asio::buffer(buffer), kAsTuple);
    if (ec == asio::error::eof) co_return out;
    // Since `out` never grows past the limit, the subtraction cannot wrap. With 524000 bytes held,
    // 288 more still fit and 289 end the child.
    if (ec || got > kMaxHarnessOutput - out.size()) {
      (void)ipc::kill_job_processes(child);
      throw BranchFailure{HarnessError::kExecution};
    }
    out.append(buffer, got);
  }
}

// The child's exit; then everything it left in its group ends too.
asio::awaitable<void> await_exit(ipc::ChildInJob& child, asio::posix::stream_descriptor& pidfd) {
  // The descriptor becomes readable once the child has ended, so the wait() below does not block
  // the strand that the relay and the timer also run on.
  auto [ec] = co_await pidfd.async_wait(asio::posix::descriptor_base::wait_read, kAsTuple);
  if (ec) throw BranchFailure{HarnessError::kExecution};
  auto status = child.wait();
  if (!status) throw BranchFailure{HarnessError::kExecution};
  // Comes before the test of the exit status, so leftovers end after a failing exit too. One that
  // still held the pipe's write end would keep read_output from reaching the end of the output.
  if (!ipc::kill_job_processes(child)) throw BranchFailure{HarnessError::kIsolation};
  if (!status->success()) throw BranchFailure{HarnessError::kExecution};
}

// The kind a failed half reported; when both failed, the first one's.
HarnessError failure_kind(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const BranchFailure& failure) {
    return failure.kind;
  } catch (const asio::multiple_exceptions& both) {
    return failure_kind(both.first_exception());
  } catch (...) {
    return HarnessError::kExecution;
  }
}

struct ChildDone {
  Result<std::string, HarnessError> output;
};
// Empty results: for these two branches the race needs to know only which one finished.
struct RelayEnded {};
struct TimeUp {};

// Turns each failure of the child into a value. The || operator waits for the first branch that
// succeeds, so an exception leaving this one would not end the race, and a crashed child would go
// unnoticed until the relay or the timer finished.
asio::awaitable<ChildDone> child_branch(ipc::ChildInJob& child,
                                        asio::posix::stream_descriptor& pipe,
                                        asio::posix::stream_descriptor& pidfd,
                                        RelayServer& server) {
  ChildDone done{std::string()};
  try {
    // Both halves must succeed: output read to its end and a clean exit. The exit half returns
    // void, so the combined result is just the output string.
    auto both = co_await (read_output(child, pipe) && await_exit(child, pidfd));
    done.output = std::move(both);
  } catch (...) {
    done.output = fail(failure_kind(std::current_exception()));
  }
  // The race resumes only after all its branches have finished, so the server has to be stopped
  // here for relay_branch to return, whether the child succeeded or not.
  server.stop();
  co_return done;
}

// Wins the race only when the server ends while the child is still running, which the turn reports
// as kRelay.
asio::awaitable<RelayEnded> relay_branch(RelayServer& server) {
  co_await server.run();
  co_return RelayEnded{};
}

asio::awaitable<TimeUp> time_branch(std::chrono::milliseconds limit, RelayServer& server) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The error code is dropped because a timer cancelled by the race changes nothing: the winner is
  // settled by then, and stopping the server again is harmless to the result.
  auto [ec] = co_await timer.async_wait(kAsTuple);
  (void)ec;
  server.stop();
  co_return TimeUp{};
}

// The child and the relay, raced against the turn's limit; the relay is
// stopped whatever ends the wait.
asio::awaitable<Result<std::string, HarnessError>> wait_child_or_relay(
    ipc::ChildInJob& child, asio::posix::stream_descriptor& pipe,
    asio::posix::stream_descriptor& pidfd, RelayServer& server, std::chrono::milliseconds limit) {
  auto raced = co_await (child_branch(child, pipe, pidfd, server) || relay_branch(server) ||
                         time_branch(limit, server));
  server.stop();
  // Index 0 holds the child's own result, which may itself be a failure; index 1 means the relay
  // ended first, and what remains is the timer.
  if (raced.index() == 0) co_return std::move(std::get<0>(raced).output);
  if (raced.index() == 1) co_return fail(HarnessError::kRelay);
  co_return fail(HarnessError::kTimedOut);
}

// After a failed wait: the harness and all it started end, within `limit`.
asio::awaitable<Result<void, HarnessError>> end_child(ipc::ChildInJob& child,
                                                      asio::posix::stream_descriptor& pidfd,
                                                      std::chrono::milliseconds limit) {
  if (!ipc::kill_job_processes(child)) co_return fail(HarnessError::kIsolation);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Errors are values here, so a failed wait on the descriptor also counts as finishing. That is
  // why try_wait is asked afterwards whether the child has really ended.
  auto raced = co_await (pidfd.async_wait(asio::posix::descriptor_base::wait_read, kAsTuple) ||
                         timer.async_wait(kAsTuple));
  if (raced.index() == 1) co_return fail(HarnessError::kTimedOut);
  if (!child.try_wait()) co_return fail(HarnessError::kIsolation);
  co_return Result<void, HarnessError>();
}

// Empty text and text of white space alone are treated alike, for the prompt as for the report.
bool is_blank(std::string_view text) { return llm::trim_white_space(text).empty(); }

// The turn from the lock on; the caller holds the lock and removes the turn
// directory when this fails.
struct Turn {
  // The references point into run_jcode_turn's frame, which outlives this struct because it awaits
  // the spawned coroutine.
  JcodeTurnInput& input;
  const StateRoot& session_dir;
  const CredentialList& credentials;
  TurnLimits limits;
  asio::any_io_executor executor;
};

asio::awaitable<Result<JcodeTurnOutcome, HarnessError>> run_locked(Turn turn,
                                                                   jcode::Binding& binding,
                                                                   ipc::UniqueFd executable) {
  JcodeTurnInput& input = turn.input;
  const ipc::PrivateDir& session = turn.session_dir.dir();
  // Takes the old session out of the binding, so the one written before the spawn carries none. If
  // the turn then fails or the worker dies, no outdated session is left stored; a new one is set
  // only at the end of this function.
  std::optional<jcode::SavedSession> saved = std::move(binding.session);
  binding.session.reset();

  if (auto created = create_jcode_turn_dir(session); !created) co_return fail(created.error());
  const std::string turn_path = join(session.path(), kTurnDirName);
  auto turn_dir = ipc::open_existing_private_dir(turn_path);
  if (!turn_dir) co_return fail(HarnessError::kIsolation);
  const std::string home_path = join(turn_path, "home");
  const std::string cwd_path = join(turn_path, "cwd");
  const std::string runtime_path = join(turn_path, "runtime");
  auto home = make_private_dir(home_path);
  auto cwd = make_private_dir(cwd_path);
  auto runtime = make_private_dir(runtime_path);
  // Lies inside home and so is made after it. A continued session is restored into it before the
  // start, and the new one is read from it after the exit.
  auto sessions = make_private_dir(join(home_path, "sessions"));
  if (!home || !cwd || !runtime || !sessions) co_return fail(HarnessError::kIsolation);

  auto copy = copy_executable(executable.get(), *turn_dir);
  if (!copy) co_return fail(copy.error());
  // From here on only the copy is used, so the configured file is closed before anything is
  // spawned.
  executable.reset();

  PromptEntries entries;
  // A saved session counts only when the caller asks to continue; otherwise the entries start
  // empty and the new prompt is the first.
  if (saved && input.continue_session) {
    auto restored =
        restore_saved_session(*saved, *sessions, *input.continue_session, turn.credentials);
    if (!restored) co_return fail(restored.error());
    entries = saved->prompts;
  }
  const std::string reference = prompt_reference(add_prompt_entry(entries, input.prompt));
  // Frozen once the new prompt is in, because the relay shares these entries while it rewrites
  // chat requests. They are also saved with the session, so a continued turn still has the earlier
  // prompts.
  auto prompts = std::make_shared<const PromptEntries>(std::move(entries));

  auto listener = ipc::bind_loopback_listener();
  if (!listener || listener->address.port == kRefusedRelayPort)
    co_return fail(HarnessError::kRelay);
  // A fresh random path part for each turn. The config hands it to the child and relay_routes
  // builds the accepted paths from it, so the two must get the same value.
  const std::string secret = uuid_hex(random_uuid_v4());
  const RelayRoutes routes = relay_routes(secret, listener->address);
  if (auto written = write_private_file(
          *home, "config.toml",
          render_jcode_config(listener->address, secret, input.context.provider.model));
      !written) {
    co_return fail(written.error());
  }
  const ipc::ChildCommand command = build_jcode_command(
      {join(turn_path, kCopyName), copy->get(), home_path, runtime_path, cwd_path},
      input.continue_session, routes.authority, reference);
  auto progress = std::make_shared<RelayProgress>();
  // Armed before the child exists, so that its first request cannot meet an idle exchange. The
  // same object must report complete() before the answer is accepted.
  if (!progress->advance(ExchangeState::kIdle, ExchangeState::kArmed)) {
    co_return fail(HarnessError::kExecution);
  }
  if (auto written = write_jcode_binding(session, binding); !written)
    co_return fail(written.error());

  auto child = ipc::spawn_child_in_job(command);
  if (!child) co_return fail(HarnessError::kIsolation);
  // In kill-style calls a pid of zero or below names a group of processes rather than one, so such
  // a value must not go further.
  if (child->pid() <= 0) co_return fail(HarnessError::kIsolation);
  if (!child->stdout_pipe()) co_return fail(HarnessError::kExecution);
  // A descriptor of its own to watch: the event loop makes what it watches
  // non-blocking, and the child's own one must stay blocking for its waits.
  ipc::UniqueFd watched = ipc::watch_process_end(child->pid());
  if (!watched) co_return fail(HarnessError::kIsolation);
  // release() passes ownership to asio, which closes the descriptor with this object; a second
  // owner would close it twice.
  asio::posix::stream_descriptor pidfd(turn.executor, watched.release());
  asio::posix::stream_descriptor pipe(turn.executor, child->stdout_pipe().release());

  // The relay has to know the child's pid and so can start only after the spawn. The listener was
  // bound earlier, because the config already names its port.
  RelayConfig config{input.context.provider, secret,           progress, prompts,
                     child->pid(),           listener->address};
  auto handler = start_model_relay(turn.executor, std::move(config));
  if (!handler) co_return fail(HarnessError::kRelay);
  RelayServer server(turn.executor, std::move(listener->fd), std::move(*handler));

  auto output = co_await wait_child_or_relay(*child, pipe, pidfd, server, turn.limits.run);
  if (!output) {
    // Failing to end the child outweighs the first error. A harness that overran and is then gone
    // in time gives kTimedOut, but one whose group cannot be killed gives kIsolation.
    auto ended = co_await end_child(*child, pidfd, turn.limits.exit);
    if (!ended) co_return fail(ended.error());
    co_return fail(output.error());
  }
  copy->reset();

  auto report = jcode::parse_jcode_report(*output);
  // A clean exit is not enough: the report must name the expected provider and model, keep the id
  // of a continued session, and hold text that is neither blank, too long nor carrying the key.
  // The missing report is tested first, since the later conditions read its fields.
  if (!report || report->provider != kProviderProfile ||
      report->model != input.context.provider.model || !is_session_token(report->session_id) ||
      (input.continue_session && report->session_id != *input.continue_session) ||
      is_blank(report->text) || report->text.size() > kMaxReportText ||
      contains_credential(report->text, turn.credentials) || !progress->complete()) {
    co_return fail(HarnessError::kExecution);
  }
  auto files = read_new_session(*sessions, report->session_id, turn.credentials);
  if (!files) co_return fail(files.error());
  // The session is searched for the reference, not the prompt, because the reference is what the
  // command line gave the harness.
  if (!session_ends_with_turn(*files, reference, report->text)) {
    co_return fail(HarnessError::kInvalidSession);
  }
  // Changes the binding in memory only; run_jcode_turn stores it after the turn directory is gone.
  // The entries are copied because the relay still shares them.
  binding.session =
      jcode::SavedSession{std::move(files->snapshot), std::move(files->journal), *prompts};
  co_return JcodeTurnOutcome{std::move(report->text), std::move(report->session_id)};
}

// co_spawn wants a result it can default-construct.
asio::awaitable<void> run_into(Turn turn, jcode::Binding& binding, ipc::UniqueFd executable,
                               std::optional<Result<JcodeTurnOutcome, HarnessError>>& out) {
  out.emplace(co_await run_locked(turn, binding, std::move(executable)));
}

}  // namespace

asio::awaitable<Result<JcodeTurnOutcome, HarnessError>> run_jcode_turn(JcodeTurnInput input,
                                                                       TurnLimits limits) {
  if (input.prompt.size() > kMaxPromptBytes || is_blank(input.prompt)) {
    co_return fail(HarnessError::kInvalidPrompt);
  }
  if (input.continue_session && !is_session_token(*input.continue_session)) {
    co_return fail(HarnessError::kInvalidSession);
  }
  const CredentialList credentials = {input.context.provider.key};
  // A prompt that contains the provider key is refused before any file is opened.
  if (contains_credential(input.prompt, credentials)) co_return fail(HarnessError::kInvalidPrompt);
  auto executable = open_jcode_executable(input.context, input.executable_path);
  if (!executable) co_return fail(executable.error());
  auto session_dir = open_session_dir(input.context, input.session_dir_path);
  if (!session_dir) co_return fail(session_dir.error());
  // Held until this coroutine ends, so the removal of the turn directory and the last write of the
  // binding also happen under it.
  auto lock = lock_jcode_turn(session_dir->dir());
  if (!lock) {
    co_return fail(lock.error().kind == ipc::IoKind::kWouldBlock ? HarnessError::kBusy
                                                                 : HarnessError::kInvalidState);
  }
  const llm::ProviderConnection& provider = input.context.provider;
  // Ties the binding to the directories, endpoint, model and key of this event. Device and inode
  // go with each path, so another directory put at the same path can be told apart, and the key
  // enters only as a hash.
  jcode::Scope scope;
  scope.repo = {input.context.repo->path, input.context.repo->dir.id().device,
                input.context.repo->dir.id().inode};
  if (input.context.workspace) {
    scope.workspace =
        jcode::DirectoryRef{input.context.workspace->path, input.context.workspace->dir.id().device,
                            input.context.workspace->dir.id().inode};
  }
  scope.endpoint = provider.endpoint;
  scope.model = provider.model;
  scope.credential_hash = ipc::sha256_hex(provider.key);
  scope.prompt_reference_version = 1;
  auto binding = read_jcode_binding(session_dir->dir(), scope, input.continue_session);
  if (!binding) co_return fail(binding.error());

  // The child, the relay and every branch of the wait share one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  Turn turn{input, *session_dir, credentials, limits, strand};
  std::optional<Result<JcodeTurnOutcome, HarnessError>> ran;
  co_await asio::co_spawn(strand, run_into(turn, *binding, std::move(*executable), ran),
                          asio::use_awaitable);
  Result<JcodeTurnOutcome, HarnessError> outcome =
      ran ? std::move(*ran)
          : Result<JcodeTurnOutcome, HarnessError>(fail(HarnessError::kExecution));
  // Runs after a failed turn too, but the turn's own error is reported first. A failed removal
  // also stops the write below, so the stored binding then stays without a session.
  auto removed = remove_jcode_turn_dir(session_dir->dir());
  if (!outcome) co_return outcome;
  if (!removed) co_return fail(removed.error());
  if (auto written = write_jcode_binding(session_dir->dir(), *binding); !written) {
    co_return fail(written.error());
  }
  co_return outcome;
}

}  // namespace brackwen::worker::harness
