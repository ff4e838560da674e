// `run_worker_command` with `roster` against the stand-in worker answering 65
// entries, beside its floor: a bare posix_spawn of the same program, reading
// its output to the end and waiting for it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "runtime/agents/worker_runner.h"
#include "testing/worker_stand_in.h"

extern char** environ;

namespace brackwen::bench {
namespace {

namespace asio = boost::asio;

// The static is initialised once, on the first call, and the reference stays valid until the
// program exits.
testing::WorkerStandIn& stand_in() {
  static const std::unique_ptr<testing::WorkerStandIn> made = [] {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    ::setenv("BRACKWEN_TEST_BIN_DIR", self.parent_path().c_str(), 1);
    // Constructed after the variable is set, so that the constructor already sees the directory of
    // the running executable.
    auto s = std::make_unique<testing::WorkerStandIn>();
    nlohmann::json entries = nlohmann::json::array();
    for (int i = 0; i < 65; ++i) {
      // Large enough for the 5-character prefix, 32 hex digits and the terminator, 38 bytes in
      // all.
      char id[40];
      std::snprintf(id, sizeof id, "agtc_%032x", i);
      entries.push_back({{"base", "https://api.tolve.example"},
                         {"id", id},
                         {"alias", "agent" + std::to_string(i)},
                         {"runnable", true},
                         {"binding", {{"AgentID", "agent" + std::to_string(i)}}}});
    }
    s->write_scenario({{"roster", {{"stdout", nlohmann::json{{"entries", entries}}.dump()}}}});
    return s;
  }();
  return *made;
}

void BM_RunWorkerCommandRoster(benchmark::State& state) {
  const agents::WorkerLauncher launcher(stand_in().worker(), stand_in().state_dir());
  asio::io_context io;
  asio::thread_pool blocking(1);
  for (auto _ : state) {
    // Stays empty if the coroutine throws, since the handler drops the exception; the check after
    // the run covers that case.
    std::optional<Result<agents::WorkerOutput, agents::AgentsError>> out;
    // The closure is a named local because the coroutine reaches its captures through it. A
    // temporary would be gone before `io.run()` resumes the body.
    auto body = [&]() -> asio::awaitable<void> {
      std::vector<std::string> args = {"roster"};
      out.emplace(
          co_await agents::run_worker_command(blocking, launcher, std::move(args), std::nullopt));
    };
    asio::co_spawn(io, body(), [](std::exception_ptr) {});
    // Clears the stopped state left by the previous round, without which `run()` would return at
    // once.
    io.restart();
    io.run();
    if (!out || !out->ok()) state.SkipWithError("roster failed");
  }
}
BENCHMARK(BM_RunWorkerCommandRoster)->Unit(benchmark::kMillisecond);

void BM_BarePosixSpawnRoster(benchmark::State& state) {
  const std::string program = stand_in().worker().string();
  const std::string dir = stand_in().state_dir().string();
  for (auto _ : state) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copy on descriptor 1 does not inherit O_CLOEXEC, so it survives the exec while both
    // original pipe ends close in the child.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(dir.c_str()),
                    const_cast<char*>("roster"), nullptr};
    // The child gets this one variable and nothing from the benchmark's own environment.
    char* env[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, env) != 0) {
      state.SkipWithError("spawn");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string bytes;
    char chunk[65536];
    // End of file arrives only because the parent has closed its write end. Reading comes before
    // waiting, as a child with more output than the pipe holds would block and never exit.
    for (ssize_t got; (got = ::read(out[0], chunk, sizeof chunk)) > 0;) bytes.append(chunk, got);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_BarePosixSpawnRoster)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brackwen::bench

BENCHMARK_MAIN();
