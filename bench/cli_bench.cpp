// Wall time of `tolve runtime info`, from the start of the process to its
// exit, beside `curl --unix-socket` asking the same Daemon for GET
// /local/v1/info in the same run. The tolve row carries `vs_curl`, its time
// over curl's; the budget is 3 or less.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_client.h"
#include "build_config.h"
#include "testing/daemon_process.h"

extern char** environ;

namespace brackwen::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs a program with its output on /dev/null; true when it exits 0.
bool run_quietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run_program_rows(benchmark::State& state, const std::vector<std::string>& argv,
                      std::optional<double>& floor, bool is_floor) {
  const auto start = Clock::now();
  std::size_t done = 0;
  for (auto _ : state) {
    if (!run_quietly(argv)) {
      state.SkipWithError((argv[0] + " failed").c_str());
      return;
    }
    ++done;
  }
  const double per_run =
      std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(done);
  state.counters["wall_ms"] = per_run * 1e3;
  if (is_floor) {
    floor = per_run;
  } else if (floor) {
    state.counters["vs_curl"] = per_run / *floor;
  }
}

int run(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ::signal(SIGPIPE, SIG_IGN);

  use_programs_beside_self();
  testing::TempDir root;
  const fs::path state_dir = root.path() / "state";
  testing::DaemonProcess daemon(state_dir);
  if (!daemon_started(daemon)) return 1;
  const std::vector<std::string> curl = {
      "/usr/bin/curl", "-sf", "--unix-socket", daemon.socket().string(),
      "http://" + std::string(build::kLocalHost) + "/local/v1/info"};
  const std::vector<std::string> tolve = {(own_directory() / "tolve").string(), "runtime", "info",
                                          "--state-dir", state_dir.string()};

  // curl runs first, so the tolve row has its figure to compare with.
  std::optional<double> floor;
  benchmark::RegisterBenchmark("curl_info", [&](benchmark::State& state) {
    run_program_rows(state, curl, floor, true);
  })->UseRealTime();
  benchmark::RegisterBenchmark("tolve_runtime_info", [&](benchmark::State& state) {
    run_program_rows(state, tolve, floor, false);
  })->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  return stop_daemon_cleanly(daemon) ? 0 : 1;
}

}  // namespace
}  // namespace brackwen::bench

int main(int argc, char** argv) { return brackwen::bench::run(argc, argv); }
