// `brackwen-worker set` on a 64-entry managed-agents.json, spawn to answer,
// beside its floor from the same run: `--version` spawn to exit plus one bare
// fsync'd replace of the same file bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "testing/worker/worker_fixture.h"
#include "testing/worker/worker_process.h"

namespace brackwen::bench {
namespace {

constexpr int kEntries = 64;

// Built on the first call and then shared by both benchmarks, so what one of them does to the file
// is seen by the next.
testing::WorkerState& state() {
  static const std::unique_ptr<testing::WorkerState> made = [] {
    // The folder of the running binary goes into the environment before WorkerState is made, so
    // the fixture and the processes spawned later can both read it.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    ::setenv("BRACKWEN_TEST_BIN_DIR", self.parent_path().c_str(), 1);
    auto s = std::make_unique<testing::WorkerState>();
    std::vector<testing::WorkerState::Json> entries;
    for (int i = 0; i < kEntries; ++i) entries.push_back(s->entry("agent" + std::to_string(i), i));
    s->write_entries(entries);
    return s;
  }();
  return *made;
}

// Rounds 0, 1 and 2 give the names "Agent 0", "Agent 1" and "Agent 0", so two rounds in a row
// differ.
std::string update(int round) {
  return R"({"name":"Agent )" + std::to_string(round % 2) +
         R"(","introduction":"","newMessages":"topic-policy","replyPolicy":"automatic",)"
         R"("lazyLoading":false,"contextMessages":0})";
}

// Each round changes the settings, so every `set` rewrites the file.
void BM_SetSpawnToAnswer(benchmark::State& bench) {
  testing::WorkerState& s = state();
  int round = 0;
  for (auto _ : bench) {
    testing::WorkerProcess worker({{s.root(), "set", testing::kOrigin, testing::connection(0)},
                                   testing::HandleKind::kPipe,
                                   testing::HandleKind::kPipe,
                                   update(round++),
                                   false});
    const testing::WorkerOutcome outcome = worker.wait();
    if (outcome.status != 0) {
      bench.SkipWithError("set failed");
      break;
    }
  }
}
// The work happens in a child process, so wall time is measured; this process's own CPU time would
// leave most of it out.
BENCHMARK(BM_SetSpawnToAnswer)->Unit(benchmark::kMillisecond)->UseRealTime();

// Aborts on any failure, a short write included, because a floor measured on a partial replace
// would mean nothing.
void replace_durably(const std::filesystem::path& dir, const std::string& bytes) {
  const auto temporary = dir / "floor.tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fsync(fd) != 0) {
    std::abort();
  }
  ::close(fd);
  // The bytes are synced before the rename, so the final name cannot end up on a file whose
  // contents never reached the disk.
  if (::rename(temporary.c_str(), (dir / "floor.json").c_str()) != 0) std::abort();
  // The rename is a change to the folder, so the folder needs its own fsync to make it last.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 || ::fsync(dir_fd) != 0) std::abort();
  ::close(dir_fd);
}

void BM_FloorVersionSpawnPlusReplace(benchmark::State& bench) {
  testing::WorkerState& s = state();
  // Read once outside the loop, which keeps the read out of the timing.
  const std::string bytes = s.contents("managed-agents.json");
  const auto dir = std::filesystem::path(s.root()).parent_path() / "floor";
  std::filesystem::create_directories(dir);
  for (auto _ : bench) {
    testing::WorkerProcess worker(
        {{"--version"}, testing::HandleKind::kPipe, testing::HandleKind::kPipe, "", false});
    if (worker.wait().status != 0) {
      bench.SkipWithError("--version failed");
      break;
    }
    replace_durably(dir, bytes);
  }
}
BENCHMARK(BM_FloorVersionSpawnPlusReplace)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brackwen::bench
BENCHMARK_MAIN();
