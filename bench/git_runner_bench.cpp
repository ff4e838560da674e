// The hardened Git runner beside its floor: run_git_output of
// `rev-parse --git-dir` against a bare posix_spawn and waitpid of the same
// Git with the same arguments and environment, outputs read from pipes as
// the runner reads them. The row carries `vs_bare`, the runner's per-run
// time over the floor's; the budget is 1.5 or less. Two more rows: a sync that
// finds the baseline unchanged (the previous baseline equals the current
// one), and the creation of a managed checkout of a 5,000-file project, with
// `population_s` (the read-tree run alone) and `population_share` (that run
// over its 5-second limit).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "local-ipc/platform/child_process.h"
#include "testing/temp_dir.h"
#include "worker/worktree/checkout_sync.h"
#include "worker/worktree/create_checkout.h"
#include "worker/worktree/git_runner.h"

namespace brackwen::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace worktree;

constexpr int kProjectFiles = 5000;
constexpr const char* kBranch = "brackwen/bench-0123456789abcdef0123456789abcdef";

// Git as a user of the fixture repositories runs it.
bool git(const fs::path& dir, const std::vector<std::string>& args) {
  ipc::ChildCommand command;
  command.program = "/usr/bin/git";
  command.args = {"-c", "user.name=Bench",         "-c", "user.email=bench@example.invalid",
                  "-c", "init.defaultBranch=main", "-C", dir.string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = {"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                 "HOME=/nonexistent"};
  auto child = ipc::spawn_child_in_job(command);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

// A project with `files` files in one commit on "main", and a private
// directory beside it for checkouts.
struct Project {
  testing::TempDir root;
  fs::path project = root.path() / "project";
  fs::path state = root.path() / "state";

  bool make(int files) {
    fs::create_directories(project);
    fs::create_directories(state);
    fs::permissions(state, fs::perms::owner_all, fs::perm_options::replace);
    for (int i = 0; i < files; ++i) {
      const fs::path file = project / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i));
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "file " << i << "\n";
    }
    return git(project, {"init", "-q"}) && git(project, {"add", "."}) &&
           git(project, {"commit", "-q", "-m", "files"});
  }
};

// One bare run: posix_spawn of the same program, arguments and environment,
// both outputs read to their end from pipes, then waitpid.
bool bare_run(std::vector<char*>& argv, std::vector<char*>& envp) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  if (::pipe2(err, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  std::string bytes;
  char buffer[16384];
  for (ssize_t got; rc == 0 && (got = ::read(out[0], buffer, sizeof(buffer))) > 0;) {
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  while (rc == 0 && ::read(err[0], buffer, sizeof(buffer)) > 0) {
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  benchmark::DoNotOptimize(bytes.data());
  return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runner and floor alternate within each iteration, so both see the same
// machine; the row's counters are the per-run times and their ratio.
void BM_RunGitOutputVsBareSpawn(benchmark::State& state) {
  Project p;
  if (!p.make(1)) return state.SkipWithError("fixture");
  const std::string dir = p.project.string();
  // The runner's exact command line and environment.
  auto command = run_managed_git(kDefaultGitContext, dir);
  if (!command) return state.SkipWithError("no Git");
  command->append("rev-parse");
  command->append("--git-dir");
  std::vector<std::string> args = {command->program()};
  args.insert(args.end(), command->args().begin(), command->args().end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = command->env();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  double runner = 0;
  double bare = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto out = run_git_output(kDefaultGitContext, dir, {"rev-parse", "--git-dir"});
    runner += std::chrono::duration<double>(Clock::now() - start).count();
    if (!out || out->exit_code != 0) return state.SkipWithError("runner failed");
    start = Clock::now();
    if (!bare_run(argv, envp)) return state.SkipWithError("bare run failed");
    bare += std::chrono::duration<double>(Clock::now() - start).count();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["runner_ms"] = runner / runs * 1000;
  state.counters["bare_ms"] = bare / runs * 1000;
  state.counters["vs_bare"] = runner / bare;
}

void BM_NoopSync(benchmark::State& state) {
  Project p;
  if (!p.make(1)) return state.SkipWithError("fixture");
  const std::string source = p.project.string();
  const std::string checkout = (p.state / "worktree-bench").string();
  auto baseline = create_managed_checkout(source, "main", checkout, kBranch);
  if (!baseline) return state.SkipWithError(baseline.error().describe().c_str());
  for (auto _ : state) {
    auto synced = sync_managed_checkout(SyncRequest{source, "main", checkout, kBranch, *baseline});
    if (!synced) return state.SkipWithError(synced.error().describe().c_str());
  }
}

void BM_Create5000Files(benchmark::State& state) {
  Project p;
  if (!p.make(kProjectFiles)) return state.SkipWithError("fixture");
  const std::string source = p.project.string();
  double population = 0;
  int round = 0;
  for (auto _ : state) {
    const std::string checkout = (p.state / ("worktree-c" + std::to_string(round))).string();
    const std::string branch = std::string(kBranch) + std::to_string(round % 10);
    ++round;
    auto made = create_managed_checkout(source, "main", checkout, branch.substr(0, 72));
    if (!made) return state.SkipWithError(made.error().describe().c_str());
    state.PauseTiming();
    // Population alone, in a registered checkout that has no files yet.
    const fs::path bare = p.state / ("plain-" + std::to_string(round));
    git(p.project, {"worktree", "add", "-q", "--no-checkout", "--detach", bare.string(), "main"});
    const auto start = Clock::now();
    auto populated = run_git_with_cancel(kDefaultGitContext, bare.string(),
                                         {"read-tree", "--prefix=", "-u", *made});
    population += std::chrono::duration<double>(Clock::now() - start).count();
    if (!populated) return state.SkipWithError(populated.error().describe().c_str());
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["population_s"] = population / runs;
  state.counters["population_share"] =
      population / runs / std::chrono::duration<double>(kGitTimeLimit).count();
}

BENCHMARK(BM_RunGitOutputVsBareSpawn)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_NoopSync)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Create5000Files)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace brackwen::bench

BENCHMARK_MAIN();
