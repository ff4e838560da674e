// The Daemon with the worker beside it: run workers follow the roster, the
// runtime and bindings routes answer from it, and no worker outlives the
// Daemon. The real worker plays every part it can; the stand-in plays the
// faults only it makes (bad rosters, a worker that ignores end of file or
// leaves a grandchild, one that fails at once and logs each start).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/daemon_process.h"
#include "testing/eventually.h"
#include "testing/fake_remote/fake_remote_client.h"
#include "testing/token_fixtures.h"
#include "testing/worker/served_agent.h"
#include "testing/worker/worker_fixture.h"
#include "testing/worker_stand_in.h"

namespace brackwen::testing {
namespace agent_workers_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// How long the Daemon's workers are given to start or go; it reconciles them
// every 3 s.
constexpr auto kWorkerWait = 12s;

// A roster of `count` entries under the origin written with its default
// port; the first `runnable` of them runnable.
Json roster(int count, int runnable) {
  Json entries = Json::array();
  Json agents = Json::array();
  for (int i = 0; i < count; ++i) {
    const std::string alias = "agent" + std::to_string(i);
    entries.push_back({{"base", "https://api.tolve.example:443"},
                       {"id", connection(i)},
                       {"alias", alias},
                       {"token", ipc::fixtures::agent_token("worker" + std::to_string(i))},
                       {"runnable", i < runnable},
                       {"binding", {{"AgentID", alias}, {"ConnectionID", connection(i)}}}});
    agents.push_back({{"id", alias}, {"status", "online"}, {"online", true}});
  }
  return {{"entries", entries}, {"runtime", {{"agents", agents}}}};
}

int status_of(DaemonProcess& daemon, const std::string& path,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpCall call;
  call.target = path;
  call.headers = std::move(headers);
  auto answer = daemon.call(call);
  return answer ? answer->status : 0;
}

class AgentWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override { daemon_program_ = stand_in_.copy_daemon(); }

  void steer(const Json& inventory, Json run = Json::object()) {
    stand_in_.write_scenario({{"roster", {{"stdout", inventory.dump()}}}, {"run", run}});
  }
  std::unique_ptr<DaemonProcess> start() {
    auto daemon = std::make_unique<DaemonProcess>(
        stand_in_.state_dir(), std::vector<std::pair<std::string, std::string>>{}, daemon_program_);
    EXPECT_TRUE(daemon->started()) << daemon->stderr_so_far();
    return daemon;
  }
  std::vector<long> run_pids(const std::string& id) const {
    std::vector<long> pids;
    for (auto& start : stand_in_.starts_of("run")) {
      if (start["args"][3] == id) pids.push_back(start["pid"].get<long>());
    }
    return pids;
  }
  bool alive(const std::string& id) const {
    for (long pid : run_pids(id)) {
      if (process_alive(pid)) return true;
    }
    return false;
  }
  WorkerStandIn stand_in_;
  std::filesystem::path daemon_program_;
};

TEST_F(AgentWorkersTest, OnlyAGoodRosterIsServed) {
  struct Case {
    const char* what;
    Json behaviour;
    int status;
  };
  const Case cases[] = {
      {"worker fails", {{"exit", 1}}, 503},
      {"66 entries", {{"stdout", roster(66, 0).dump()}}, 503},
      {"65 entries", {{"stdout", roster(65, 0).dump()}}, 200},
      {"junk", {{"stdout", "[1,2"}}, 503},
      {"an identifier with upper-case hex",
       {{"stdout",
         [] {
           Json r = roster(1, 0);
           r["entries"][0]["id"] = "agtc_" + std::string(31, '0') + "A";
           return r.dump();
         }()}},
       503},
  };
  stand_in_.write_scenario({{"roster", {{"exit", 1}}}});
  auto daemon = start();
  EXPECT_EQ(status_of(*daemon, "/local/v1/runtime"), 503);  // before any roster
  for (const Case& c : cases) {
    stand_in_.write_scenario({{"roster", c.behaviour}});
    const std::size_t asked = stand_in_.starts_of("roster").size();
    // Two more passes: the second has surely read the new scenario.
    ASSERT_TRUE(
        eventually([&] { return stand_in_.starts_of("roster").size() >= asked + 2; }, kWorkerWait))
        << c.what;
    EXPECT_EQ(status_of(*daemon, "/local/v1/runtime"), c.status) << c.what;
  }
}

// The Daemon is started under the usual 022; what its workers create with
// the default mode is private all the same.
TEST_F(AgentWorkersTest, WorkersInheritPrivateFileCreation) {
  steer(roster(1, 1));
  auto daemon = start();
  ASSERT_TRUE(eventually([&] { return !stand_in_.starts_of("run").empty(); }, kWorkerWait));
  for (const Json& start : stand_in_.starts()) EXPECT_EQ(start["umask"], "0077") << start["args"];
  struct stat log {};
  ASSERT_EQ(::stat((stand_in_.state_dir() / "stand-in-worker.log").c_str(), &log), 0);
  EXPECT_EQ(log.st_mode & 07777, 0600u);
}

TEST_F(AgentWorkersTest, AWorkerThatIgnoresEndOfFileIsKilledAndTheStopIsUnclean) {
  steer(roster(1, 1), {{"obey_eof", false}});
  auto daemon = start();
  ASSERT_TRUE(eventually([&] { return alive(connection(0)); }, kWorkerWait));
  const auto started = std::chrono::steady_clock::now();
  auto stopped = daemon->stop(SIGTERM);
  EXPECT_EQ(stopped.exit_code, 1) << stopped.err;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);  // the grace ran out first
  EXPECT_FALSE(alive(connection(0)));
}

TEST_F(AgentWorkersTest, AKilledDaemonLeavesNoWorkerNorGrandchild) {
  steer(roster(2, 2), {{"grandchild", true}});
  auto daemon = start();
  ASSERT_TRUE(
      eventually([&] { return alive(connection(0)) && alive(connection(1)); }, kWorkerWait));
  daemon->stop(SIGKILL);
  EXPECT_TRUE(eventually(
      [&] {
        for (auto& start : stand_in_.starts_of("run")) {
          if (process_alive(start["pid"].get<long>()) ||
              process_alive(start["grandchild"].get<long>())) {
            return false;
          }
        }
        return true;
      },
      5s));
}

TEST_F(AgentWorkersTest, AWorkerThatEndsSoonAfterItsStartIsRestartedAfterAPause) {
  // A lasting cause: the worker fails at once every time.
  steer(roster(1, 1), {{"ends_at_once", true}, {"exit", 1}});
  auto daemon = start();
  ASSERT_TRUE(eventually([&] { return run_pids(connection(0)).size() >= 2; }, 20s));
  // The pass after the first start finds the worker gone and holds it back
  // for 3 s, so a later pass starts it again; without the pause the pass
  // that finds it gone would start it at once. The pause itself is the
  // restart back-off's own test.
  int passes_between = 0;
  int runs = 0;
  for (const Json& start : stand_in_.starts()) {
    if (!start.is_object()) continue;
    const Json& args = start.at("args");
    if (args[1] == "run" && args[3] == connection(0) && ++runs == 2) break;
    if (args[1] == "roster" && runs == 1) ++passes_between;
  }
  EXPECT_GE(passes_between, 2);
  EXPECT_LE(passes_between, 3);
}

// The real worker on managed entries of its own, served by the fake remote
// service: its run holds the Agent's worker lock while it serves, which is
// how these tests see it alive.
class RealWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_program_ = programs_.copy_daemon();
    ASSERT_TRUE(fake_.started());
    seed_served_agents(fake_, {{0, token(0)}, {1, token(1)}, {2, token(2)}});
  }
  static std::string token(int n) {
    return std::string(build::kAgentTokenPrefix) + std::string(42, static_cast<char>('A' + n)) +
           "Q";
  }
  // Agent `id` on connection `n` with its own credential.
  WorkerState::Json served(const std::string& id, int n) const {
    auto entry = served_entry(state_, id, n, fake_);
    WorkerState::write_file(entry["credentialFile"].get<std::string>(), token(n) + "\n");
    return entry;
  }

  std::unique_ptr<DaemonProcess> start() {
    auto daemon = std::make_unique<DaemonProcess>(
        state_.root(), std::vector<std::pair<std::string, std::string>>{}, daemon_program_);
    EXPECT_TRUE(daemon->started()) << daemon->stderr_so_far();
    return daemon;
  }
  // Whether some process holds "managed-{id}.worker-lock.json".
  bool serving(const std::string& id) const {
    const auto path = state_.path("managed-" + id + ".worker-lock.json");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }
  // The worker processes started for `connection_id`, with their arguments.
  std::vector<std::pair<long, std::vector<std::string>>> workers(
      const std::string& connection_id) const {
    std::vector<std::pair<long, std::vector<std::string>>> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (const dirent* item = ::readdir(proc)) {
      const long pid = std::strtol(item->d_name, nullptr, 10);
      if (pid <= 0 || !process_alive(pid)) continue;
      // A process that ends while it is read fails the read; it is not a worker
      // any more, so it is passed over.
      std::vector<std::string> args;
      try {
        std::ifstream in("/proc/" + std::string(item->d_name) + "/cmdline", std::ios::binary);
        for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
      } catch (const std::exception&) {
        continue;
      }
      if (args.size() == 5 && args[0] == programs_.worker().string() && args[4] == connection_id) {
        found.emplace_back(pid, std::vector<std::string>(args.begin() + 1, args.end()));
      }
    }
    ::closedir(proc);
    return found;
  }
  static std::string descriptor(long pid, int fd) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
    return error ? std::string() : target.string();
  }

  fake_remote::FakeRemote fake_;
  WorkerStandIn programs_{"brackwen-worker"};
  WorkerState state_;
  std::filesystem::path daemon_program_;
};

TEST_F(RealWorkersTest, WorkersFollowTheRosterAndTheRoutesAnswerFromIt) {
  // Made once: making an entry writes its credential file again, which the
  // running worker checks too.
  const auto first_agent = served("a", 0);
  auto paused = served("c", 2);
  paused["paused"] = true;
  state_.write_entries({first_agent, served("b", 1), paused});
  auto daemon = start();
  ASSERT_TRUE(eventually([&] { return serving("a") && serving("b"); }, kWorkerWait))
      << daemon->stderr_so_far();
  EXPECT_TRUE(workers(connection(2)).empty());
  EXPECT_FALSE(serving("c"));
  const auto first = workers(connection(0));
  ASSERT_EQ(first.size(), 1u);
  const auto& [pid, args] = first[0];
  EXPECT_EQ(args, (std::vector<std::string>{state_.root(), "run", fake_.origin(), connection(0)}));
  EXPECT_EQ(descriptor(pid, 0).rfind("pipe:", 0), 0u) << descriptor(pid, 0);
  EXPECT_EQ(descriptor(pid, 1), "/dev/null");
  EXPECT_EQ(descriptor(pid, 2), "/dev/null");

  EXPECT_EQ(status_of(*daemon, "/local/v1/runtime"), 200);
  EXPECT_EQ(status_of(*daemon, "/local/v1/runtime",
                      {{"authorization", "Bearer " + ipc::fixtures::human_token("x")}}),
            403);
  HttpCall bindings;
  bindings.target = "/local/v1/bindings";
  bindings.headers = {{"x-brackwen-api-base", fake_.origin()}};
  auto answer = daemon->call(bindings);
  ASSERT_TRUE(answer);
  EXPECT_EQ(Json::parse(answer->body).size(), 3u) << answer->body;
  bindings.headers.clear();
  EXPECT_EQ(daemon->call(bindings)->body, "[]");

  // The second Agent leaves the file: its worker sees end of file and ends;
  // the first keeps its one worker.
  state_.write_entries({first_agent, paused});
  EXPECT_TRUE(eventually([&] { return !serving("b"); }, kWorkerWait));
  ASSERT_EQ(workers(connection(0)).size(), 1u);
  EXPECT_EQ(workers(connection(0))[0].first, pid);

  auto stopped = daemon->stop(SIGTERM);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_FALSE(serving("a"));
}

TEST_F(RealWorkersTest, AKilledDaemonLeavesNoWorker) {
  state_.write_entries({served("a", 0), served("b", 1)});
  auto daemon = start();
  ASSERT_TRUE(eventually([&] { return serving("a") && serving("b"); }, kWorkerWait))
      << daemon->stderr_so_far();
  daemon->stop(SIGKILL);
  EXPECT_TRUE(eventually([&] { return !serving("a") && !serving("b"); }, 5s));
}

}  // namespace agent_workers_test
}  // namespace brackwen::testing
