// The worker's state directory: the roster report of 64 Agents with
// credentials, in process, side by side with its floor, the same files
// opened and read with bare calls (`vs_bare`, budget 5 or less); and the
// durable write of "managed-agents.json" with 64 entries beside the JSON
// library's dump of them plus a bare write, fsync, rename and directory
// fsync (`vs_bare`, budget 1.5 or less).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "build_config.h"
#include "testing/temp_dir.h"
#include "worker/registry/roster.h"
#include "worker/registry/state_write.h"
#include "worker/registry/text_rules.h"

namespace brackwen::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ::brackwen::testing::TempDir;

// Each benchmark builds its own Fixture, a temporary state root with a roster file and credential
// files, then times its loop body with a steady clock beside the library's own timing. The two
// floor functions leave their mean seconds per iteration in file-level optionals, and the two
// measured functions divide their own mean by that value to get `vs_bare`. That makes registration
// order matter: a floor has to run before the row that is set against it.
constexpr int kAgents = 64;
const std::string kHex = "0123456789abcdef0123456789abcdef";

// Empty until the matching floor has finished a run. When a filter leaves the floor out, the
// measured row still reports its time and just omits `vs_bare`.
std::optional<double> roster_floor;
std::optional<double> write_floor;

// Pads to a fixed width for 0 to 99, so 7 gives "07" and 63 gives "63". The connection ids rely on
// this: 30 zeros and two digits make 32 characters for every agent.
std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// A state root with 64 eligible entries whose credentials lie outside it.
struct Fixture {
  // Declared first because members are initialised in declaration order, and both paths below are
  // derived from `temp.path()`.
  TempDir temp;
  fs::path root;
  fs::path creds;
  // The same values as in the file on disk, kept so that the benchmarks can find the credential
  // paths and build their input without parsing the file.
  std::vector<worker::StateJson> entries;

  Fixture() : root(temp.path() / "state"), creds(temp.path() / "creds") {
    ::mkdir(root.c_str(), 0700);
    ::mkdir(creds.c_str(), 0700);
    // After the configured prefix come 43 characters, 42 of them A and then a Q. All the agents
    // share this one token.
    const std::string token = std::string(build::kAgentTokenPrefix) + std::string(42, 'A') + "Q";
    nlohmann::json array = nlohmann::json::array();
    for (int i = 0; i < kAgents; ++i) {
      const std::string id = "agent-" + two_digits(i);
      const fs::path credential = creds / (id + ".token");
      // The unnamed stream is destroyed at the end of this statement, so the token is flushed and
      // the file closed before its mode is set.
      std::ofstream(credential) << token << "\n";
      ::chmod(credential.c_str(), 0600);
      worker::StateJson entry = {
          {"id", id},
          {"name", "Agent " + id},
          {"description", "Reviews the changes of project " + id},
          {"repo", "/srv/projects/" + id},
          {"baseline", "main"},
          {"branch", worker::managed_branch_name(id, kHex)},
          {"apiOrigin", "https://api.example.com"},
          {"connectionId", "agtc_" + std::string(30, '0') + two_digits(i)},
          {"topicId", "topic_" + kHex},
          {"senderId", "usr_" + kHex},
          {"deviceId", "dev_" + kHex},
          {"credentialFile", credential.string()},
          {"harness", "jcode"},
          {"jcode", "/usr/bin/jcode"},
          {"revision", 12},
      };
      entries.push_back(entry);
      // The default `nlohmann::json` object sorts its keys, so the file follows that order and not
      // the order written above.
      array.push_back(nlohmann::json(entry));
    }
    const fs::path file = root / "managed-agents.json";
    std::ofstream(file) << array.dump();
    ::chmod(file.c_str(), 0600);
  }
};

// Returns the whole file, or an empty string when it cannot be opened. A read error ends the loop
// just as end of file does, so the caller sees whatever bytes came before it.
std::string bare_read(const std::string& path) {
  std::string bytes;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  char buffer[65536];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, got);
  ::close(fd);
  return bytes;
}

void BM_RosterFloor(benchmark::State& state) {
  Fixture fixture;
  const std::string root = fixture.root.string();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::size_t bytes = bare_read(root + "/managed-agents.json").size();
    // The Fixture creates neither of these files, nor the view and retired files below. Each
    // report therefore makes 195 open attempts (3 + 3 * 64), of which 65 succeed: the roster and
    // 64 credentials. The failed ones cost an open and add no bytes.
    bytes += bare_read(root + "/config.json").size() + bare_read(root + "/status.json").size();
    for (const auto& entry : fixture.entries) {
      const std::string id = entry["id"];
      bytes += bare_read(root + "/managed-" + id + ".view.json").size();
      bytes += bare_read(root + "/managed-" + id + ".retired.json").size();
      bytes += bare_read(entry["credentialFile"].get<std::string>()).size();
    }
    benchmark::DoNotOptimize(bytes);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  roster_floor = seconds / static_cast<double>(state.iterations());
  state.counters["report_us"] = *roster_floor * 1e6;
}

void BM_RosterReport(benchmark::State& state) {
  Fixture fixture;
  // A process that reports again and again keeps its reader threads.
  worker::CredentialReads reads;
  worker::RosterOptions options;
  // The options hold a pointer, so `reads` has to outlive every report made with them.
  options.credential_reads = &reads;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto report = worker::roster_report(fixture.root.string(), std::nullopt, options);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    // Checked after the clock has been read, so the search through the text is not counted.
    if (!report || report->find(R"("token")") == std::string::npos) {
      state.SkipWithError("the roster failed");
      break;
    }
  }
  // A failed run leaves no counters, and the division below never sees zero iterations.
  if (state.iterations() == 0 || state.error_occurred()) return;
  const double per_report = seconds / static_cast<double>(state.iterations());
  state.counters["report_us"] = per_report * 1e6;
  if (roster_floor) state.counters["vs_bare"] = per_report / *roster_floor;
}

void BM_WriteFloor(benchmark::State& state) {
  Fixture fixture;
  nlohmann::json array = nlohmann::json::array();
  // Built ahead of the loop, so that the dump is timed but the conversion of the entries is not.
  for (const auto& entry : fixture.entries) array.push_back(nlohmann::json(entry));
  const int dir = ::open(fixture.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string text = array.dump();
    // O_EXCL makes the open fail if the name exists. It is free again in each round because the
    // rename has moved the previous file away.
    const int fd = ::openat(dir, ".bench.tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The order is what makes the write durable: the data is synced before the rename puts it
    // under the final name, and the directory is synced after it. The chain stops at the first
    // failure, and a short write counts as one.
    const bool ok =
        fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
        ::fsync(fd) == 0 && ::renameat(dir, ".bench.tmp", dir, "managed-agents.json") == 0 &&
        ::fsync(dir) == 0;
    if (fd >= 0) ::close(fd);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("the bare write failed");
      break;
    }
  }
  ::close(dir);
  if (state.iterations() == 0 || state.error_occurred()) return;
  write_floor = seconds / static_cast<double>(state.iterations());
  state.counters["write_us"] = *write_floor * 1e6;
}

void BM_WriteManagedAgents(benchmark::State& state) {
  Fixture fixture;
  auto root = worker::open_state_dir_verified(fixture.root.string());
  if (!root) {
    state.SkipWithError("no state root");
    return;
  }
  // The writer writes the values as read; their bindings play no part.
  std::vector<worker::ManagedEntry> entries;
  for (const auto& entry : fixture.entries) entries.push_back({entry, {}});
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto written = worker::write_managed_agents_json(*root, entries, std::nullopt);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    // Both levels must hold: an error result and a successful result carrying false each end the
    // run.
    if (!written || !*written) {
      state.SkipWithError("the write failed");
      break;
    }
  }
  if (state.iterations() == 0 || state.error_occurred()) return;
  const double per_write = seconds / static_cast<double>(state.iterations());
  state.counters["write_us"] = per_write * 1e6;
  if (write_floor) state.counters["vs_bare"] = per_write / *write_floor;
}

}  // namespace
}  // namespace brackwen::bench

// Real time is used because waits for the disk, such as an fsync, take hardly any CPU time.
BENCHMARK(brackwen::bench::BM_RosterFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(brackwen::bench::BM_RosterReport)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(brackwen::bench::BM_WriteFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(brackwen::bench::BM_WriteManagedAgents)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
