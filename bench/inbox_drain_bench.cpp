// The Agent Inbox drained by the real loop: 1,000 Topic events that ask for
// no reply, each one pass of the loop (subscription check, one-event page,
// processed acknowledgement and two durable journal writes), against the
// fake remote service. Its floor, in the same run, makes the same three
// requests and two fsync'd writes of the same size per event directly
// (`vs_floor`, budget 2 or less).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "build_config.h"
#include "local-ipc/net/http_client.h"
#include "testing/drive_to_end.h"
#include "testing/fake_remote/fake_remote_client.h"
#include "testing/temp_dir.h"
#include "worker/inbox/agent_status_check.h"
#include "worker/inbox/inbox_loop.h"
#include "worker/registry/state_write.h"
#include "worker/registry/turn_journal.h"

namespace brackwen::bench {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace worker;
using namespace worker::inbox;
using SteadyClock = std::chrono::steady_clock;

// Sets how many events are seeded and also divides the total time in both benchmarks, so the two
// per-event figures stay comparable when it changes.
constexpr int kEvents = 1000;
const std::string kOwner = "usr_" + std::string(32, '1');
const std::string kAgent = "agtc_" + std::string(32, '2');
const std::string kTopic = "topic_" + std::string(32, '3');
const std::string kToken = std::string(build::kAgentTokenPrefix) + std::string(42, 'A') + "Q";

// Seconds per event, written by BM_DirectFloor and read by BM_LoopDrain. It stays empty when the
// floor has not run in this process, for instance under a filter, and the loop's row then leaves
// out `vs_floor`.
std::optional<double> floor_per_event;

// Resolves the running executable through /proc, so `fake-remote` is looked for beside the
// benchmark binary whatever the working directory is.
fs::path fake_program() { return fs::read_symlink("/proc/self/exe").parent_path() / "fake-remote"; }

// The records refer to each other by id: the token belongs to the agent, whose grant names the
// owner and the topic and subscribes to the one event type queued below.
void seed(const fake_remote::FakeRemote& fake) {
  nlohmann::json data = {
      {"users", {{{"id", kOwner}}}},
      {"topics", {{{"id", kTopic}, {"participants", {kOwner}}}}},
      {"grants",
       {{{"id", kAgent},
         {"owner", kOwner},
         {"topic_id", kTopic},
         {"scopes", {"topic.read", "conversation.read", "message.send", "event.read", "event.ack"}},
         {"subscription", {"topic.message.created"}}}}},
      {"tokens", {{{"token", kToken}, {"principal", kAgent}}}},
      {"events", nlohmann::json::array()}};
  // The queued events have identical contents and carry no event id of their own; the floor learns
  // each id from the page it fetches.
  for (int i = 0; i < kEvents; ++i) {
    data["events"].push_back({{"connection", kAgent},
                              {"type", "topic.message.created"},
                              {"topic_id", kTopic},
                              {"data",
                               {{"topic_id", kTopic},
                                {"conversation_id", "conv_" + std::string(32, '4')},
                                {"message_id", "msg_" + std::string(32, 'a')}}}});
  }
  (void)fake.seed(data);
}

// Blocks until the coroutine has finished on `io`, so the requests of both benchmarks follow one
// another and never overlap.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> work) {
  return testing::drive_to_end(io, std::move(work));
}

// Only what a pass without a turn asks of its host.
class DrainHost final : public RunHost {
 public:
  // Takes over the root and entry. The accessors return references into this object, so it must
  // outlive whoever keeps them.
  DrainHost(StateRoot root, ManagedEntry entry)
      : root_(std::move(root)), entry_(std::move(entry)) {}
  const Clock& clock() const override { return SystemClock::instance(); }
  const StateRoot& root() const override { return root_; }
  const ManagedEntry& entry() const override { return entry_; }
  const Settings& settings() const override { return settings_; }
  const std::string& binding() const override { return binding_; }
  const std::string& checkout_path() const override { return checkout_; }
  ServeResult<void> recheck_entry() const override { return {}; }
  // Takes a real lock file in the state directory. With kLockNoWait a lock that cannot be had
  // comes back as an error instead of holding up the pass.
  ServeResult<LockHandle> lock_turn() const override {
    auto lock = acquire_lock_file(root_.dir(), "managed-bench.turn-lock.json", kLockNoWait);
    if (!lock) return fail(ServeError{lock.error()});
    return std::move(lock).value();
  }
  std::string build_turn_scope(const TurnRoute&, const StateJson&,
                               std::string_view) const override {
    return std::string(64, 'e');
  }
  bool entry_matches_sender(const TurnRoute&, std::string_view) const override { return false; }
  bool entry_allows_workspace_read(const TurnRoute&, std::string_view) const override {
    return false;
  }
  // From here on, whatever a turn would need fails with "no turns", so an event that did lead to
  // one gets an error and no harness is started.
  ServeResult<std::string> ensure_sessions_dir(std::string_view) const override {
    return fail(ServeError::message("no turns"));
  }
  ServeResult<std::string> worktree_guidance(std::string_view, std::string_view, WorkspaceAccess,
                                             bool) const override {
    return fail(ServeError::message("no turns"));
  }
  // The co_return makes this a coroutine, so the error reaches the caller through the awaited
  // result, as it would from a real sync.
  asio::awaitable<ServeResult<std::string>> sync_checkout(CheckoutSyncRequest,
                                                          LockHandle&) override {
    co_return fail(ServeError::message("no turns"));
  }
  asio::awaitable<ServeResult<std::shared_ptr<const TurnModel>>> preflight_harness(
      std::string, std::optional<std::string>, std::string, std::string, std::string,
      bool) override {
    co_return fail(ServeError::message("no turns"));
  }
  asio::awaitable<ServeResult<HarnessTurn>> dispatch_harness(HarnessTurnRequest) override {
    co_return fail(ServeError::message("no turns"));
  }

 private:
  StateRoot root_;
  ManagedEntry entry_;
  Settings settings_;
  std::string binding_ = std::string(64, 'd');
  std::string checkout_ = "/nonexistent/worktree-bench";
};

// Makes the directory with mode 0700 before opening it. Callers pass a path inside a new TempDir,
// so the parent already exists.
StateRoot open_root(const fs::path& path) {
  ::mkdir(path.c_str(), 0700);
  return std::move(open_state_dir_verified(path.string())).value();
}

// The same three requests and two durable writes per event, made directly.
void BM_DirectFloor(benchmark::State& state) {
  for (auto _ : state) {
    // Starting the fake, seeding it and opening the state directory stay outside the timed part.
    state.PauseTiming();
    fake_remote::FakeRemote fake(fake_program());
    seed(fake);
    testing::TempDir temp;
    StateRoot root = open_root(temp.path() / "state");
    // Declared before the client, which is built on its executor, so that the client is destroyed
    // first.
    asio::io_context io(1);
    auto client = std::move(net::HttpClient::create(io.get_executor())).value();
    const net::HttpHeaders headers = {{"authorization", "Bearer " + kToken},
                                      {"accept", "application/json"},
                                      {"x-brackwen-expect-actor", "agent"}};
    const std::string journal(600, 'j');
    state.ResumeTiming();
    const auto start = SteadyClock::now();
    for (int i = 0; i < kEvents; ++i) {
      net::HttpRequest status;
      status.url = fake.origin() + "/v1/agent/events/status";
      status.headers = headers;
      auto checked = run(io, client.send(status));
      const auto checkpoint = nlohmann::json::parse(checked ? checked->body : "", nullptr, false);
      net::HttpRequest page;
      // The cursor comes from the status answer just received, so the page request cannot be sent
      // before that answer is in. `limit=1` keeps to one event per round, like the loop.
      page.url = fake.origin() + "/v1/agent/events?pull_only=true&limit=1&cursor=" +
                 checkpoint.value("checkpoint", "");
      page.headers = headers;
      auto paged = run(io, client.send(page));
      const auto items = nlohmann::json::parse(paged ? paged->body : "", nullptr, false);
      // Remains empty when the answer did not parse to an object or the page lists no events.
      std::string event_id;
      if (items.is_object() && !items["items"].empty()) event_id = items["items"][0]["event_id"];
      (void)write_json_atomic(root.dir(), "managed-bench.native-job.json", journal, std::nullopt);
      net::HttpRequest ack;
      ack.method = "POST";
      ack.url = fake.origin() + "/v1/agent/events/" + event_id + "/ack?pull_only=true";
      ack.headers = headers;
      ack.body = R"({"stage":"processed"})";
      // Added to this request's own copy of the headers, since only the acknowledgement has a
      // body.
      ack.headers.emplace_back("content-type", "application/json");
      (void)run(io, client.send(ack));
      (void)write_json_atomic(root.dir(), "managed-bench.native-job.json", journal, std::nullopt);
    }
    // Read before the locals are destroyed, so shutting down the fake is not in the per-event
    // figure. A total of 1.5 s gives 0.0015 s per event, shown as 1500 in `us_per_event`.
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    floor_per_event = seconds / kEvents;
    state.counters["us_per_event"] = *floor_per_event * 1e6;
  }
}

void BM_LoopDrain(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    fake_remote::FakeRemote fake(fake_program());
    seed(fake);
    testing::TempDir temp;
    ManagedConfig config;
    config.id = "bench";
    DrainHost host(open_root(temp.path() / "state"), {StateJson{{"id", "bench"}}, config});
    asio::io_context io(1);
    // The status check runs while timing is paused, and the client it yields serves all the
    // passes.
    auto client =
        std::move(run(io, check_agent_status(fake.origin(), kToken, kOwner, kAgent, kTopic)))
            .value();
    InboxRun inbox{host, client, SteadyClock::now() + std::chrono::hours(1), std::nullopt};
    state.ResumeTiming();
    const auto start = SteadyClock::now();
    int handled = 0;
    // Ends at the first idle or failed pass. That last pass is not counted in `handled`, though
    // its time is in the total.
    for (;;) {
      auto pass = run(io, run_inbox_pass(inbox));
      if (!pass || *pass == PassEnd::kIdle) break;
      ++handled;
    }
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    state.counters["events"] = handled;
    // Divides by kEvents, not by `handled`, so this is a true per-event time only when `events`
    // shows 1000.
    state.counters["us_per_event"] = seconds / kEvents * 1e6;
    // With a floor of 0.0015 s per event, a drain of 2.4 s gives 0.0024 / 0.0015 = 1.6.
    if (floor_per_event) state.counters["vs_floor"] = seconds / kEvents / *floor_per_event;
  }
}

// The floor is registered first because benchmarks run in registration order and the loop's row
// needs its figure. One iteration is enough, as it already covers all the events.
BENCHMARK(BM_DirectFloor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopDrain)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brackwen::bench

BENCHMARK_MAIN();
