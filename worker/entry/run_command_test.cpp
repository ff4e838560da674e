/*
 * Drives run_managed_agent on a local io_context and checks check_entry_for_run and
 * check_enrollment_ids by themselves. A RunTest writes registry entries, takes the seams of
 * idle_run_seams(), replaces those it wants to watch and calls run(), which blocks until the
 * io_context has no work left. The replaced seams record what they saw in locals of the test,
 * which the test reads after run() has returned. A stop comes either from a second thread or from
 * inside the loop seam.
 */
#include "worker/entry/run_command.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "testing/peers/worker_entry.h"
#include "testing/worker/management_test_support.h"

namespace brackwen::worker::test {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// The body and its seams run on the test's own thread, so a seam can write to the test's locals
// without a lock. Only the stop and the future that triggers it cross threads.
class RunTest : public RunnableStateTest {
 protected:
  // Runs the body on an io_context of this thread; once `stop_when` is
  // ready, the stop fires from another thread (at the latest after 30 s, so
  // that a seam that never tells does not hold the test).
  RunResult<void> run(RunSeams seams,
                      std::optional<std::shared_future<void>> stop_when = std::nullopt, int n = 1) {
    // `io` and `stop` outlive the run body and the stopper thread, which both use `stop` by
    // reference.
    asio::io_context io(1);
    net::StopSignal stop;
    std::thread stopper;
    if (stop_when) {
      // The thread holds its own copy of the shared future. The result of the wait is ignored:
      // whether ready or timed out, the stop fires.
      stopper = std::thread([&, when = *stop_when] {
        when.wait_for(std::chrono::seconds(30));
        stop.fire();
      });
    }
    std::optional<RunResult<void>> outcome;
    // This only queues the body; nothing of it runs before io.run().
    asio::co_spawn(io, run_managed_agent(root_path_.string(), kOrigin, connection(n), stop, seams),
                   [&](std::exception_ptr, RunResult<void> r) { outcome = std::move(r); });
    // run() returns once no work is left, timers included. A seam that is cut off must therefore
    // really be cancelled: one pending 24 h timer would keep this call from returning.
    io.run();
    // Destroying a joinable std::thread ends the program, and the thread still uses `stop`, so it
    // is joined before either goes out of scope.
    if (stopper.joinable()) stopper.join();
    // An outcome that was never set means the completion handler did not run; it becomes an error
    // instead of an access to an empty optional.
    return outcome ? std::move(*outcome) : fail(RunError("no outcome"));
  }
};

// The stop has to win the race against the status check, end the run as a success and keep the
// loop from being entered.
TEST_F(RunTest, AStopDuringAStatusCheckThatNeverAnswersIsASuccess) {
  write_entries({runnable("a", 1)});
  RunSeams seams = idle_run_seams();
  bool looped = false;
  // A cancelled wait throws out of the co_await, so "answered" is returned only if the timer
  // really ran its 24 hours.
  const auto never_answers = [](const RunContext&) -> asio::awaitable<RunResult<void>> {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await never.async_wait(asio::use_awaitable);
    co_return fail(RunError("answered"));
  };
  std::promise<void> checking;
  bool told = false;
  // This is a plain function, not a coroutine: it tells the test at the moment the seam is called
  // and then hands back the wait. `told` guards the promise, since a second set_value() would
  // throw.
  seams.check_status = [&checking, &told, never_answers](const RunContext& context) {
    if (!std::exchange(told, true)) checking.set_value();
    return never_answers(context);
  };
  // The idle loop is copied out before the seam is replaced, so that the wrapper calls the old
  // loop and not itself.
  auto idle = seams.loop;
  seams.loop = [&](const RunContext& c, const RunIdentifiers& i, net::StopSignal& s,
                   RunLoopState& state) {
    looped = true;
    return idle(c, i, s, state);
  };
  const auto start = std::chrono::steady_clock::now();
  // Waiting for `checking` puts the stop after the check has begun. Were the promise never set,
  // the stop would come from the 30 s fallback and miss the 20 s bound below.
  EXPECT_TRUE(run(seams, checking.get_future().share()).ok());
  // The check never answers, so a run deaf to the stop would never end: the
  // bound only has to be finite, and leaves a loaded machine many seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE(looped);
}

// A failed loop still leads to the closing step. The step sees what the loop left in the state,
// and its being cut off does not replace the loop's error as the result of the run.
TEST_F(RunTest, TheClosingStepGetsTheLoopStateAndIsCutOffAtItsDeadline) {
  write_entries({runnable("a", 1)});
  RunSeams seams = idle_run_seams();
  seams.loop = [](const RunContext&, const RunIdentifiers&, net::StopSignal&,
                  RunLoopState& state) -> asio::awaitable<RunResult<void>> {
    state.pending_preparation = "{\"event\":1}";
    co_return fail(RunError("loop failed"));
  };
  // Empty until the closing step is called, so a skipped step also fails the comparison below.
  std::optional<std::string> handed_over;
  seams.finish = [&](const RunContext&, RunLoopState& state) -> asio::awaitable<void> {
    // Copied before the wait, because the code after the wait is not reached when the deadline
    // cancels it.
    handed_over = state.pending_preparation;
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await never.async_wait(asio::use_awaitable);
  };
  const auto start = std::chrono::steady_clock::now();
  auto ran = run(seams);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(ran.ok());
  EXPECT_EQ(ran.error(), "loop failed");
  EXPECT_EQ(handed_over, "{\"event\":1}");
  // The closing step never ends by itself: the floor is the deadline, the
  // ceiling only has to be finite and leaves a loaded machine many seconds.
  EXPECT_GE(took, kFinishRunDeadline);
  EXPECT_LT(took, kFinishRunDeadline + std::chrono::seconds(20));
}

TEST_F(RunTest, TheIdlePairServesUntilTheStopAndHoldsTheWorkerLock) {
  write_entries({runnable("a", 1)});
  RunSeams seams = idle_run_seams();
  auto idle = seams.loop;
  // An optional keeps "the loop never ran" apart from "the lock was taken": an empty one does not
  // equal false.
  std::optional<bool> lock_free_while_running;
  std::optional<RunIdentifiers> ids;
  seams.loop = [&](const RunContext& c, const RunIdentifiers& i, net::StopSignal& s,
                   RunLoopState& state) -> asio::awaitable<RunResult<void>> {
    auto root = open_root();
    // With kLockNoWait a held lock is reported at once. Waiting here would block the only thread
    // that can bring the run to its end.
    lock_free_while_running =
        acquire_lock_file(root.dir(), "managed-a.worker-lock.json", kLockNoWait).ok();
    // Copied, since the reference is only good while the run lasts.
    ids = i;
    // The Daemon closes the pipe now; the loop ends at its wait.
    s.fire();
    // The stop has already fired when the idle loop starts, so the loop must notice a past stop as
    // well as a coming one.
    auto waiting = idle(c, i, s, state);
    co_return co_await std::move(waiting);
  };
  EXPECT_TRUE(run(seams).ok());
  EXPECT_EQ(lock_free_while_running, false);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->agent_id, "a");
  EXPECT_EQ(ids->checkout_path, open_root().path() + "/worktree-a");
  // Released with the run context.
  auto root = open_root();
  EXPECT_TRUE(acquire_lock_file(root.dir(), "managed-a.worker-lock.json", kLockNoWait).ok());
}

// All three refusals carry the same error, kInvalidData; only the diagnostic line tells them
// apart, so both are compared.
TEST_F(RunTest, EntriesThatCannotBeServed) {
  auto with = [&](const char* key, StateJson value) {
    StateJson e = runnable("a", 1);
    if (value.is_discarded()) {
      e.erase(key);
    } else {
      e[key] = std::move(value);
    }
    return e;
  };
  StateJson no_credential = runnable("a", 1);
  no_credential["credentialFile"] = (creds_ / "missing.token").string();
  struct Case {
    const char* name;
    StateJson entry;
    const char* retired;
    std::string_view error;
    std::string_view line;  // the diagnostic before the stop line
  };
  const std::string_view start = "Worker refused invalid data at load_local_enrollment: ";
  const Case cases[] = {
      {.name = "paused",
       .entry = with("paused", true),
       .retired = nullptr,
       .error = kInvalidData,
       .line = "registry entry: no unpaused entry for this API origin and connection\n"},
      {.name = "retired",
       .entry = runnable("a", 1),
       .retired = "true",
       .error = kInvalidData,
       .line = "registry entry: the Agent's retired marker is present or could not be probed\n"},
      {.name = "no credential",
       .entry = no_credential,
       .retired = nullptr,
       .error = kInvalidData,
       .line = "registry entry: the credential file is unsafe, unreadable or holds no Agent "
               "credential\n"},
  };
  for (const auto& c : cases) {
    write_entries({c.entry});
    // The marker of the "retired" case would otherwise still be there for "no credential", which
    // would then be refused for the wrong reason. Removing a file that does not exist is no error.
    fs::remove(root_path_ / "managed-a.retired.json");
    if (c.retired) put("managed-a.retired.json", c.retired);
    auto got = run(idle_run_seams());
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
    EXPECT_EQ(invalid_data_line(got.error()), std::string(start) + std::string(c.line)) << c.name;
  }
}

// What the registry lets through is checked again before the service is
// asked.
TEST_F(RunTest, EntryChecks) {
  auto settings = [](std::int64_t context_messages) {
    Settings s;
    s.context_messages = context_messages;
    return s;
  };
  struct Case {
    const char* name;
    const char* key;
    StateJson value;
    Settings settings;
    std::string_view error;  // empty: passes
  };
  // Harness names are compared with their case, so "codex" passes and "Codex" does not. Both 1 and
  // -1 are refused as history: the check is for zero, not for an upper bound.
  const Case cases[] = {
      {"jcode", "harness", "jcode", settings(0), ""},
      {"codex", "harness", "codex", settings(0), ""},
      {"Codex", "harness", "Codex", settings(0), kUnsupportedHarness},
      {"read-only", "workspaceAccess", "read-only", settings(0), ""},
      {"read-write", "workspaceAccess", "read-write", settings(0), kUnsupportedHarness},
      {"no topic", "topicId", "", settings(0), kIncompleteEnrollment},
      {"history 1", "harness", "jcode", settings(1), kBoundedHistory},
      {"history -1", "harness", "jcode", settings(-1), kBoundedHistory},
  };
  for (const auto& c : cases) {
    StateJson e = entry("a", 1);
    e[c.key] = c.value;
    // The entry must first pass the config reader, so that a refusal below can only come from
    // check_entry_for_run.
    auto bound = ipc::read_managed_agent_config(e);
    ASSERT_TRUE(bound.ok()) << c.name;
    // The context is built by hand, without a registry file or lock. The settings come from the
    // case, not from the entry.
    RunContext context{"",      open_root(),   "",          "",         "",
                       kOrigin, connection(1), {e, *bound}, c.settings, {}};
    auto got = check_entry_for_run(context);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

TEST(RunIdentifiersCheck, Shapes) {
  const std::string user = "usr_" + kHex, conn = connection(1), topic = "topic_" + kHex;
  struct Case {
    std::string id;
    std::string path;
    bool ok;
  };
  // An id may have 40 characters ("a" and 39 more) but not 41. The last path is built with its
  // length, 16, because a plain literal would end at the NUL and leave "/state/work", which has
  // none of the flaws tested here.
  const Case cases[] = {
      {"a", "/state/worktree-a", true},
      {"a" + std::string(39, 'b'), "/state/worktree-a", true},
      {"a" + std::string(40, 'b'), "/state/worktree-a", false},
      {"1a", "/state/worktree-a", false},
      {"a", "state/worktree-a", false},
      {"a", "/state/../worktree-a", false},
      {"a", "/state/worktree-a/", false},
      {"a", std::string("/state/work\0tree", 16), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_enrollment_ids(user, conn, topic, c.id, c.path).has_value(), c.ok)
        << c.id << " " << c.path;
  }
  EXPECT_FALSE(check_enrollment_ids("usr_X", conn, topic, "a", "/s/w").has_value());
  // One hex digit too many is enough to refuse a connection id.
  EXPECT_FALSE(check_enrollment_ids(user, "agtc_" + kHex + "0", topic, "a", "/s/w").has_value());
}

}  // namespace
}  // namespace brackwen::worker::test
