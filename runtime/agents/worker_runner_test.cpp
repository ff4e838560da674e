#include "runtime/agents/worker_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "local-ipc/base/may_block.h"
#include "runtime/agents/worker_handle.h"
#include "runtime/records/management_errors.h"
#include "testing/manual_clock.h"
#include "testing/worker_stand_in.h"

namespace brackwen::agents {
namespace {

namespace asio = boost::asio;
using J = nlohmann::json;
using namespace std::chrono_literals;

class WorkerRunnerTest : public ::testing::Test {
 protected:
  // A worker may exit without reading its input. Writing to that broken pipe would raise SIGPIPE
  // and end the whole test program; ignored, it comes back as a write error.
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

  WorkerLauncher launcher() const {
    return WorkerLauncher(stand_in_.worker(), stand_in_.state_dir());
  }

  // Runs `work` on a thread marked as an event loop: in a debug build, a
  // command that started or awaited its worker there would stop the test.
  template <class T>
  T run_on_loop(asio::awaitable<T> work) {
    // An io_context that ran out of work stays stopped, and run() would return at once. The
    // restart lets one test issue several commands in a row.
    io_.restart();
    std::optional<T> out;
    // The coroutine uses this lambda's captures by reference. `body`, `out` and `work` all live in
    // this frame, which stays until the loop thread is joined.
    auto body = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); };
    asio::co_spawn(io_, body(), [](std::exception_ptr e) {
      // Rethrown inside run() on the loop thread, where nothing catches it, so an unexpected
      // exception ends the program instead of leaving `out` empty.
      if (e) std::rethrow_exception(e);
    });
    std::thread loop([this] {
      ipc::mark_event_loop_thread();
      io_.run();
    });
    loop.join();
    // Filled by the loop thread; the join above makes the value visible here.
    return std::move(*out);
  }

  Result<WorkerOutput, AgentsError> command(std::vector<std::string> args,
                                            std::optional<std::string> input = std::nullopt,
                                            std::chrono::milliseconds deadline = 20s) {
    return run_on_loop(
        run_worker_command(blocking_, launcher(), std::move(args), std::move(input), deadline));
  }
  Result<json::JsonValue, AgentsError> manage(std::string request,
                                              std::chrono::milliseconds deadline = 20s) {
    return run_on_loop(run_worker_manage(blocking_, launcher(), "https://api.tolve.example",
                                         "usr_" + std::string(32, 'a'), std::move(request),
                                         deadline));
  }

  // Declared first and so destroyed last, after the pool has joined its thread and the loop is
  // gone.
  testing::WorkerStandIn stand_in_;
  // The pool posts each result to the loop and may still be inside that post
  // when the loop has already run the result and returned: the loop is
  // destroyed after the pool, whose destructor joins its thread.
  asio::io_context io_;
  // A single thread, so the starts, kills and releases of successive commands run one at a time.
  asio::thread_pool blocking_{1};
};

// Checks run_worker_command, which passes on every exit code and fails only when the run itself
// breaks. The same exit 3 that is a plain result here becomes an error in the manage tests.
TEST_F(WorkerRunnerTest, ShortCommandOutcomes) {
  struct Case {
    const char* what;
    J behaviour;
    std::chrono::milliseconds deadline;
    std::optional<std::uint32_t> exit;  // none: runtime_unavailable
    std::string output;
  };
  // The limit case writes 1024 bytes 4096 times, 4194304 in all, and must come back whole, which
  // pins kWorkerOutputLimit to that number. The signal cases show that output already received is
  // thrown away when the child has no exit code.
  const Case cases[] = {
      {.what = "answer",
       .behaviour = {{"stdout", "{\"entries\":[]}"}},
       .deadline = 20s,
       .exit = 0,
       .output = "{\"entries\":[]}"},
      {.what = "any exit code is a result",
       .behaviour = {{"exit", 3}, {"stdout", "x"}},
       .deadline = 30s,
       .exit = 3,
       .output = "x"},
      {.what = "output at the limit",
       .behaviour = {{"stdout", std::string(1024, 'y')}, {"repeat", 4096}},
       .deadline = 30s,
       .exit = 0,
       .output = std::string(kWorkerOutputLimit, 'y')},
      {.what = "one byte past the limit",
       .behaviour = {{"stdout", std::string(1024, 'y')},
                     {"repeat", 4096},
                     {"signal", 0},
                     {"exit", 0},
                     {"delay_ms", 0}},
       .deadline = 30s,
       .exit = std::nullopt,
       .output = ""},
      {.what = "endless output",
       .behaviour = {{"endless", true}},
       .deadline = 30s,
       .exit = std::nullopt,
       .output = ""},
      {.what = "ended by a signal",
       .behaviour = {{"signal", SIGKILL}},
       .deadline = 30s,
       .exit = std::nullopt,
       .output = ""},
      {.what = "ended by a signal after output",
       .behaviour = {{"stdout", "ok"}, {"signal", SIGTERM}},
       .deadline = 30s,
       .exit = std::nullopt,
       .output = ""},
      {.what = "hang past the deadline",
       .behaviour = {{"delay_ms", 60000}},
       .deadline = 300ms,
       .exit = std::nullopt,
       .output = ""},
  };
  for (const Case& c : cases) {
    J behaviour = c.behaviour;
    // The extra "z" makes each of the 4096 pieces 1025 bytes long: 4198400 bytes in total, 4096
    // more than the limit.
    if (std::string(c.what) == "one byte past the limit") {
      behaviour["stdout"] = std::string(1024, 'y') + "z";  // 4096 * 1025 bytes
    }
    stand_in_.write_scenario({{"roster", behaviour}});
    // Cases with a 30 s deadline must finish within 20 s, so a failure that came only from the
    // deadline would show. The 300 ms case gets 10 s, far less than the 60 s its child would
    // sleep.
    const auto started = std::chrono::steady_clock::now();
    auto got = command({"roster"}, std::nullopt, c.deadline);
    // Ended by what the child did, not by the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, c.deadline == 300ms ? 10s : 20s)
        << c.what;
    if (c.exit) {
      ASSERT_TRUE(got.ok()) << c.what << ": " << agents_error_code_name(got.error().code);
      EXPECT_EQ(got->exit_code, *c.exit) << c.what;
      EXPECT_EQ(got->output, c.output) << c.what;
    } else {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error(), runtime_unavailable()) << c.what;
    }
  }
}

// Only the group kill can end the grandchild, as the command knows nothing but its direct child.
// Both must be gone as soon as the command returns, because the kill is awaited before the result
// is handed back.
TEST_F(WorkerRunnerTest, AHangingWorkerAndItsGrandchildEndAtTheDeadline) {
  stand_in_.write_scenario({{"detach", {{"delay_ms", 60000}, {"grandchild", true}}}});
  // The 2 s must be enough for the worker to record its own id and the grandchild's; a kill before
  // that would leave no start to look up.
  auto got = command({"detach", "https://api.tolve.example", "agtc_x"}, std::nullopt, 2s);
  ASSERT_FALSE(got.ok());
  auto starts = stand_in_.starts_of("detach");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_FALSE(testing::process_alive(starts[0]["pid"].get<long>()));
  EXPECT_FALSE(testing::process_alive(starts[0]["grandchild"].get<long>()));
}

// Each step breaks one condition of build_worker_command, and the empty list of starts at the end
// shows that the refusals came before any spawn.
TEST_F(WorkerRunnerTest, AWorkerThatCannotBeTrustedIsNeverStarted) {
  stand_in_.write_scenario({{"roster", {{"stdout", "{}"}}}});
  ASSERT_EQ(::chmod(stand_in_.programs().c_str(), 0777), 0);  // a directory others may write
  EXPECT_EQ(command({"roster"}).error(), runtime_unavailable());
  // The directory is made acceptable again first, so the next refusal can only be due to the
  // file's mode.
  ASSERT_EQ(::chmod(stand_in_.programs().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(stand_in_.worker().c_str(), 0757), 0);  // a file others may write
  EXPECT_EQ(command({"roster"}).error(), runtime_unavailable());
  std::filesystem::remove(stand_in_.worker());
  EXPECT_EQ(command({"roster"}).error(), runtime_unavailable());
  // The same missing file seen through manage, which replaces the start error with its own.
  EXPECT_EQ(manage("{}").error(), management_unconfirmed());
  EXPECT_TRUE(stand_in_.starts().empty());
  // A launcher without a worker path is refused before any directory is opened.
  const WorkerLauncher unknown(std::nullopt, stand_in_.state_dir());
  EXPECT_EQ(run_on_loop(run_worker_command(blocking_, unknown, {"roster"}, std::nullopt)).error(),
            runtime_unavailable());
}

// Runs the whole manage path through a real child for each exit status, then the name table
// without one. Only exit 0 with parseable output is an answer; the refusals differ by what the
// output holds.
TEST_F(WorkerRunnerTest, ManageExitCodesAndNames) {
  struct Case {
    J behaviour;
    std::optional<AgentsError> error;  // none: the answer parses
  };
  const AgentsError rejected(AgentsErrorCode::kAgentManagementRejected);
  std::vector<Case> cases = {
      {{{"stdout", " {\"id\":\"a\"}\n"}}, std::nullopt},
      {{{"stdout", ""}}, management_unconfirmed()},
      {{{"stdout", "not json"}}, management_unconfirmed()},
      {{{"exit", 1}}, management_unconfirmed()},
      {{{"exit", 2}, {"stdout", "\"workspace_invalid\"\n"}},
       AgentsError(AgentsErrorCode::kAgentWorkspaceInvalid)},
      {{{"exit", 2}, {"stdout", "\"topic_not_open\""}},
       AgentsError(AgentsErrorCode::kTopicNotOpenForAgent)},
      {{{"exit", 2}, {"stdout", "\"no_such_name\""}}, rejected},
      {{{"exit", 2}, {"stdout", "workspace_invalid"}}, rejected},
      {{{"exit", 2}, {"stdout", "{\"workspace_invalid\":null}"}}, rejected},
      {{{"exit", 2}}, rejected},
      {{{"exit", 3}}, AgentsError(AgentsErrorCode::kConnectionNotFound)},
      {{{"exit", 4}}, AgentsError(AgentsErrorCode::kSessionChanged)},
      {{{"exit", 5}}, AgentsError(AgentsErrorCode::kJcodeModelSettingsRequired)},
      {{{"exit", 6}}, AgentsError(AgentsErrorCode::kInvalidJcodeEnvFile)},
      {{{"exit", 7}}, AgentsError(AgentsErrorCode::kSettingsChanged)},
      {{{"exit", 8}}, management_unconfirmed()},
      {{{"exit", 255}}, management_unconfirmed()},
      // Killed by a signal: the worker may have acted, so nothing is confirmed.
      {{{"signal", SIGKILL}, {"stdout", "{}"}}, management_unconfirmed()},
      {{{"delay_ms", 60000}}, management_unconfirmed()},
  };
  for (const Case& c : cases) {
    stand_in_.write_scenario({{"manage", c.behaviour}});
    // Only the hanging case gets a short deadline; the others have 20 s, so a slow start is not
    // mistaken for a timeout.
    auto got = manage(R"({"action":"add"})", c.behaviour.contains("delay_ms") ? 500ms : 20s);
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.behaviour.dump();
      EXPECT_EQ(got.error(), *c.error) << c.behaviour.dump();
    } else {
      ASSERT_TRUE(got.ok()) << c.behaviour.dump() << ": "
                            << agents_error_code_name(got.error().code);
      // The answer was sent with a blank before and a newline after it. The comparison is with the
      // parsed value written out again, so blanks around the document do not matter.
      EXPECT_EQ(got->get().dump(), R"({"id":"a"})");
    }
  }
  // Every one of the worker's names maps to its own local code.
  std::set<AgentsErrorCode> codes;
  for (std::string_view name : records::kManageErrorKindNames) {
    auto error = manage_exit_error(2, "\"" + std::string(name) + "\"");
    ASSERT_TRUE(error) << name;
    // The general rejection is also the fallback for unknown names, so getting it here would mean
    // the name was not recognised.
    EXPECT_NE(error->code, AgentsErrorCode::kAgentManagementRejected) << name;
    codes.insert(error->code);
  }
  EXPECT_EQ(codes.size(), records::kManageErrorKindNames.size());
}

// A refusal's output names its reason as one JSON string, blanks around it
// allowed, its name matched byte for byte; any other output is a refusal
// without a reason.
TEST(ManageExitError, ARefusalNamesItsReasonAsOneJsonString) {
  const auto limit = manage_exit_error(2, "\"limit_reached\"");
  const AgentsError rejected(AgentsErrorCode::kAgentManagementRejected);
  ASSERT_TRUE(limit);
  // The table below tells named from unnamed refusals by comparing these two errors, which would
  // prove nothing if they were equal.
  ASSERT_NE(*limit, rejected);
  struct Case {
    std::string output;
    bool names_limit;  // false: refused without a reason
  };
  const Case cases[] = {
      {"  \"limit_reached\"\n", true},
      {"\t\"limit_reached\"\r\n", true},
      {R"("\u006cimit_reached")", true},
      {R"({"limit_reached":null})", false},
      {R"( { "limit_reached" : null } )", false},
      {R"({})", false},
      {R"("Limit_reached")", false},
      {R"("LIMIT_REACHED")", false},
      {R"("limit_reached ")", false},
      {R"("limit")", false},
      {R"("limit_reached_more")", false},
      {"limit_reached", false},
      {R"(["limit_reached"])", false},
      {"", false},
      {"  ", false},
      {"null", false},
      {"23", false},
      {"true", false},
      {R"("limit_reached" x)", false},
      {R"("limit_reached""id_conflict")", false},
  };
  for (const Case& c : cases) {
    const auto error = manage_exit_error(2, c.output);
    ASSERT_TRUE(error) << c.output;
    EXPECT_EQ(*error, c.names_limit ? *limit : rejected) << c.output;
  }
}

TEST_F(WorkerRunnerTest, ManageActionsAreSteeredByTheRequest) {
  stand_in_.write_scenario(
      {{"manage",
        {{"actions", {{"pause", {{"exit", 3}}}, {"add", {{"stdout", "{\"ok\":true}"}}}}}}}});
  EXPECT_EQ(manage(R"({"action":"pause"})").error(),
            AgentsError(AgentsErrorCode::kConnectionNotFound));
  EXPECT_TRUE(manage(R"({"action":"add"})").ok());
  auto starts = stand_in_.starts_of("manage");
  ASSERT_EQ(starts.size(), 2u);
  // The request arrives byte for byte, and the worker could read it to the end because the pipe
  // was closed after the write.
  EXPECT_EQ(starts[1]["input"], R"({"action":"add"})");
  // The handles are listed as standard input, output and error.
  EXPECT_EQ(starts[1]["fds"], J({"pipe", "pipe", "null"}));
}

// What each command word gets: a fixed PATH, the user's directories, the
// model settings and the certificate roots only for `run` and `manage`,
// nothing else; the worker's own directory as working directory; the null
// device where no pipe is needed.
TEST_F(WorkerRunnerTest, EachCommandGetsItsEnvironmentAndHandles) {
  ::setenv("PATH", "/somewhere/else", 1);
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "", 1);
  ::unsetenv("LOCALAPPDATA");
  ::setenv("TMPDIR", "/tmp", 1);
  ::setenv("OPENAI_API_KEY", "provider-key", 1);
  ::setenv("BRACKWEN_CONFIG_DIR", "/config", 1);
  ::unsetenv("ANTHROPIC_API_KEY");
  ::setenv("COMPUTERNAME", "box", 1);
  ::setenv("SystemRoot", "C:\\Windows", 1);
  ::setenv("BRACKWEN_TEST_TLS_ROOT_FILE", "/roots.pem", 1);
  ::setenv("SSL_CERT_FILE", "/etc/roots/bundle.pem", 1);
  ::setenv("SSL_CERT_DIR", "/etc/roots/hashed", 1);

  // Sorted by name, as worker_environment leaves it. XDG_DATA_HOME is set but empty and still
  // passed on, LOCALAPPDATA is unset and left out, and PATH is the fixed one instead of the value
  // set above. COMPUTERNAME and SystemRoot are on no list, so they must not appear.
  const std::vector<std::string> base = {"HOME=/home/someone", "PATH=/usr/bin:/bin", "TMPDIR=/tmp",
                                         "XDG_DATA_HOME="};
  // The base entries plus the model and trust variables, in one sorted run. ANTHROPIC_API_KEY was
  // unset above and so has no entry.
  const std::vector<std::string> model = {"BRACKWEN_CONFIG_DIR=/config",
#ifdef BRACKWEN_TEST_TLS_ROOTS
                                          // Only a test build passes its extra root on.
                                          "BRACKWEN_TEST_TLS_ROOT_FILE=/roots.pem",
#endif
                                          "HOME=/home/someone", "OPENAI_API_KEY=provider-key",
                                          "PATH=/usr/bin:/bin", "SSL_CERT_DIR=/etc/roots/hashed",
                                          "SSL_CERT_FILE=/etc/roots/bundle.pem", "TMPDIR=/tmp",
                                          "XDG_DATA_HOME="};
  // Only manage needs a scripted answer, since it fails on output that is not JSON; the short
  // commands accept any output.
  stand_in_.write_scenario({{"manage", {{"stdout", "{}"}}}});
  ASSERT_TRUE(command({"roster"}).ok());
  ASSERT_TRUE(command({"set", "https://api.tolve.example", "agtc_x"}, "{}").ok());
  ASSERT_TRUE(command({"detach", "https://api.tolve.example", "agtc_x"}).ok());
  ASSERT_TRUE(manage(R"({"action":"add"})").ok());
  // Called straight from the test thread, since starting the child blocks and must not happen on a
  // thread marked as an event loop.
  auto run = start_worker_run(launcher(), "https://api.tolve.example", "agtc_x");
  // Every environment is built; later tests' TLS contexts keep the system's roots.
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_TRUE(run.ok());
  // start_worker_run returns once the child is spawned, before the worker has recorded anything.
  // The poll gives it up to 200 times 10 ms, 2 s in all.
  for (int i = 0; i < 200 && stand_in_.starts_of("run").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  run->close_stdin();

  struct Expected {
    const char* word;
    std::vector<std::string> env;
    J fds;
  };
  // Standard input is a pipe for the commands that were given input and for run, whose pipe serves
  // as its stop signal. Standard output is a pipe except for run, whose output is discarded, and
  // standard error is the null device throughout.
  const Expected expected[] = {
      {"roster", base, {"null", "pipe", "null"}}, {"set", base, {"pipe", "pipe", "null"}},
      {"detach", base, {"null", "pipe", "null"}}, {"manage", model, {"pipe", "pipe", "null"}},
      {"run", model, {"pipe", "null", "null"}},
  };
  for (const Expected& e : expected) {
    auto starts = stand_in_.starts_of(e.word);
    // Exactly one start per word, so the checks on the first record cover the only run of that
    // command.
    ASSERT_EQ(starts.size(), 1u) << e.word;
    EXPECT_EQ(starts[0]["env"].get<std::vector<std::string>>(), e.env) << e.word;
    EXPECT_EQ(starts[0]["fds"], e.fds) << e.word;
    EXPECT_EQ(starts[0]["cwd"], stand_in_.programs().string()) << e.word;
    EXPECT_EQ(starts[0]["args"][0], stand_in_.state_dir().string()) << e.word;
  }
  // Fixes the full order of run's arguments: state directory, command word, origin, connection id.
  EXPECT_EQ(stand_in_.starts_of("run")[0]["args"],
            J({stand_in_.state_dir().string(), "run", "https://api.tolve.example", "agtc_x"}));
}

// The stop of the Daemon's workers waits on the Daemon's clock: a worker
// that outlives its deadline is given up when that clock passes it, not
// when the real one does.
TEST(WorkerHandleTest, AWaitEndsWhenTheInjectedClockPassesItsDeadline) {
  // Spawned without the launcher: the wait needs only a child that stays alive well past the
  // test's own run time.
  ipc::ChildCommand sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"60"};
  auto child = ipc::spawn_child_in_job(sleeper);
  ASSERT_TRUE(child.ok());
  WorkerHandle handle(std::move(*child));
  ManualClock clock(std::chrono::system_clock::now());
  // Ten seconds on the manual clock, which moves only when advanced, so no real time has to pass.
  const Clock::SteadyTime deadline = clock.now_steady() + 10s;

  asio::io_context io;
  // Written on the loop thread and read here while that thread may still be running, hence atomic.
  std::atomic<int> ended{-1};  // -1 while waiting, else the wait's answer
  auto wait = [&]() -> asio::awaitable<void> {
    ended = co_await handle.wait_until(clock, deadline) ? 1 : 0;
  };
  asio::co_spawn(io, wait(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  std::thread loop([&io] {
    ipc::mark_event_loop_thread();
    io.run();
  });
  // Waits up to 5 s of real time for the coroutine to reach its timer. Advancing earlier could let
  // the deadline pass before the wait had begun, and the checks below would no longer show a
  // pending wait being woken.
  for (int i = 0; i < 500 && clock.pending_waits() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clock.pending_waits(), 1u);
  // The timer is armed and the child still sleeps, so neither side of the race may have ended yet.
  EXPECT_EQ(ended.load(), -1);
  // Moves the clock exactly onto the deadline, not past it; reaching it must already wake the
  // wait.
  clock.advance(10s);
  loop.join();
  // 0 stands for false: the timer won while the process was still running.
  EXPECT_EQ(ended.load(), 0);
}

}  // namespace
}  // namespace brackwen::agents
