// Test support of the inbox tests: coroutines run to their end on a test's
// io_context, the fake remote service seeded with one Agent, its Topic and
// its owner, events in the fake's own shape, and a run host over a private
// state root in a temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "local-ipc/net/clock_timer.h"
#include "local-ipc/sha256.h"
#include "testing/drive_to_end.h"
#include "testing/fake_remote/fake_remote_client.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"
#include "testing/token_fixtures.h"
#include "worker/inbox/agent_status_check.h"
#include "worker/inbox/inbox_event.h"
#include "worker/inbox/run_host.h"

namespace brackwen::worker::inbox::test {

namespace asio = boost::asio;
using json = nlohmann::json;
using Kind = RemoteErrorKind;

// Gives inbox code the two sides it works between: a fake service that answers real requests, and
// a host whose answers the test sets. The constants tie these together, since the seed, the events
// and the status check name the same owner, Agent and Topic. A test takes a checked client from
// FakeRemoteTest, validates event JSON with it and runs coroutines on the fixture's io_context.
// TestHost keeps its lock and files in a real directory but stands in for the checkout and the
// harness. In a long turn its turn_running flag can tell a ClockDriver when to move the manual
// clock.
inline const std::string kOwner = "usr_" + std::string(32, '1');
inline const std::string kAgent = "agtc_" + std::string(32, '2');
inline const std::string kTopic = "topic_" + std::string(32, '3');
inline const std::string kConversation = "conv_" + std::string(32, '4');
inline const std::string kOtherTopic = "topic_" + std::string(32, '5');
inline const std::string kOtherConversation = "conv_" + std::string(32, '6');
inline const std::string kDevice = "dev_" + std::string(32, '7');
inline const std::string kPolicy = "0f0e0d0c-0b0a-4908-8706-050403020100";
inline const std::string kToken = ipc::fixtures::agent_token(std::string(42, 'A') + "A");
inline const std::vector<std::string> kScopes = {"topic.read", "conversation.read", "message.send",
                                                 "event.read", "event.ack"};

using brackwen::testing::drive_to_end;

template <class T>
T run_to_end(asio::io_context& io, asio::awaitable<T> work,
             const std::function<void()>& between = {}) {
  return drive_to_end(io, std::move(work), between);
}

// The seed of one Agent in its own Topic, owned by kOwner, with a second
// Topic it is granted into.
inline json agent_seed(json grant_changes = json::object()) {
  json grant = {
      {"id", kAgent},
      {"owner", kOwner},
      {"topic_id", kTopic},
      {"scopes", kScopes},
      {"device_id", kDevice},
      {"policy_revision", kPolicy},
      {"created_at", "2026-01-01T00:00:00Z"},
      {"subscription", {"topic.message.created", "dm.agent.message.created"}},
      {"topic_grants", {{{"topic_id", kOtherTopic}, {"started_at", "2026-01-01T00:00:00Z"}}}}};
  // The update replaces whole top-level keys and does not merge below them: a topic_grants of an
  // empty array leaves the Agent without its second Topic, and keys not named keep their values.
  grant.update(grant_changes);
  return {
      {"users", {{{"id", kOwner}, {"name", "Ann"}}}},
      {"topics",
       {{{"id", kTopic},
         {"conversation_id", kConversation},
         {"participants", {kOwner}},
         {"created_at", "2026-01-01T00:00:00Z"}},
        {{"id", kOtherTopic},
         {"conversation_id", kOtherConversation},
         {"participants", {kOwner}},
         {"created_at", "2026-01-01T00:00:00Z"}}}},
      {"grants", {grant}},
      {"tokens", {{{"token", kToken}, {"principal", kAgent}}}},
  };
}

// An event as the service sends it.
inline json topic_event_json(std::int64_t sequence, const std::string& topic = kTopic,
                             const std::string& conversation = kConversation,
                             bool reply_requested = true) {
  // The message id is the same in all these events; event_id and sequence tell two of them apart.
  json data = {{"topic_id", topic},
               {"conversation_id", conversation},
               {"message_id", "msg_" + std::string(32, 'a')}};
  // Without a request the key is left out, not set to null.
  if (reply_requested) data["reply_requested_from"] = kAgent;
  // Holds 32 digits and the closing zero byte. Sequence 7 becomes 31 zeros and a 7, so equal
  // sequences give equal event ids.
  char id[33];
  std::snprintf(id, sizeof id, "%032lld", static_cast<long long>(sequence));
  return {{"event_id", std::string("evt_") + id},
          {"sequence", sequence},
          {"version", "1.0"},
          {"created_at", "2026-06-01T00:00:00Z"},
          {"type", "topic.message.created"},
          {"recipient", {{"user_id", kOwner}}},
          {"topic_id", topic},
          {"data", data}};
}

class FakeRemoteTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test's body, so tests can rely on a started and
  // seeded service.
  void SetUp() override {
    ASSERT_TRUE(fake_.started());
    const auto seeded = fake_.seed(agent_seed());
    ASSERT_TRUE(seeded) << seeded.error().message;
  }

  // Runs the real status check against the seeded Agent, then clears the log so that logged() and
  // targets() leave out the check's own requests. A call in the middle of a test also drops what
  // was logged before it.
  AgentApiClient client() {
    auto client =
        run_to_end(io_, check_agent_status(fake_.origin(), kToken, kOwner, kAgent, kTopic));
    EXPECT_TRUE(client.ok());
    const auto cleared = fake_.clear_log();
    EXPECT_TRUE(cleared);
    return std::move(client).value();
  }

  // Sends the event through the validator as text. A refused event marks the test failed and comes
  // back as null, so a test of bad events should call validate_inbox_event itself.
  std::shared_ptr<const InboxEvent> event(const AgentApiClient& client, const json& event) {
    auto validated = validate_inbox_event(client, event.dump());
    EXPECT_TRUE(validated.ok()) << event.dump();
    return validated ? validated->event : nullptr;
  }

  // The assertion needs a void function and on failure leaves this helper alone; the calling test
  // is marked failed but goes on.
  void fault(json spec) {
    const auto set = fake_.set_fault(spec);
    ASSERT_TRUE(set) << set.error().message;
  }

  // A log that cannot be fetched gives an empty list, the same as no requests.
  std::vector<json> logged() {
    const auto log = fake_.request_log();
    return log ? log->at("items").get<std::vector<json>>() : std::vector<json>{};
  }
  std::vector<std::string> targets() {
    std::vector<std::string> seen;
    for (const auto& item : logged()) {
      // Method and target are joined by one space, as in "GET /v1/agent/events/status".
      seen.push_back(item["method"].get<std::string>() + " " + item["target"].get<std::string>());
    }
    return seen;
  }

  fake_remote::FakeRemote fake_;
  asio::io_context io_;
};

// A 200 JSON answer of exactly `body` on `path`.
inline json json_reply_fault(std::string path, std::string body, int status = 200) {
  // The body travels as text rather than as a JSON value, so a test can fix its exact bytes or
  // send broken JSON under the JSON content type.
  return {{"path", std::move(path)},
          {"method", "GET"},
          {"action", "reply"},
          {"status", status},
          {"body", std::move(body)},
          {"headers", {{"x-brackwen-actor", "agent"}, {"content-type", "application/json"}}}};
}

// Moves a manual clock one second every `period` while `running`
// holds, from a thread of its own, so that waits on the clock and real
// requests interleave as they would in a long turn.
class ClockDriver {
 public:
  // The clock must outlive the driver, and running is called on the driver's thread, so it has to
  // read state that is fit for that, such as an atomic. At the default period the clock moves
  // about ten times as fast as real time: 30 seconds take about 3.
  ClockDriver(ManualClock& clock, std::function<bool()> running,
              std::chrono::milliseconds period = std::chrono::milliseconds(100))
      : thread_([this, &clock, running = std::move(running), period] {
          while (!stop_) {
            std::this_thread::sleep_for(period);
            if (running()) clock.advance(std::chrono::seconds(1));
          }
        }) {}
  // A joinable std::thread must be joined before it is destroyed. The loop sees the flag after its
  // current sleep, so this can wait about one period.
  ~ClockDriver() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_ so that it is initialised when the thread starts to read it.
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// A run host over a private state root; the turn helpers are the simplest
// that pass, and tests replace what they need.
class TestHost : public RunHost {
 public:
  // The entry with its binding, as the registry would give it.
  explicit TestHost(StateJson entry, const Clock& clock = SystemClock::instance())
      : clock_(clock), entry_{entry, bound(entry)} {
    root_path_ = temp_.path() / "state";
    EXPECT_EQ(::mkdir(root_path_.c_str(), 0700), 0);
    auto root = open_state_dir_verified(root_path_.string());
    EXPECT_TRUE(root.ok());
    root_.emplace(std::move(root).value());
    // Just the path is set; the host creates no checkout there.
    checkout_ = root_->path() + "/worktree-scout";
  }

  const Clock& clock() const override { return clock_; }
  const StateRoot& root() const override { return *root_; }
  const ManagedEntry& entry() const override { return entry_; }
  const Settings& settings() const override { return settings_; }
  const std::string& binding() const override { return binding_; }
  const std::string& checkout_path() const override { return checkout_; }
  // The count goes up before any failure, so refused checks are counted too. on_recheck is asked
  // first, and when it returns nothing, recheck_failure still decides.
  ServeResult<void> recheck_entry() const override {
    ++rechecks;
    if (on_recheck) {
      if (auto stop = on_recheck()) return fail(*stop);
    }
    if (recheck_failure) return fail(*recheck_failure);
    return {};
  }
  // Takes a real lock file without waiting, so a second call while the first handle is held fails
  // at once.
  ServeResult<LockHandle> lock_turn() const override {
    auto lock = acquire_lock_file(root_->dir(), "managed-scout.turn-lock.json", kLockNoWait);
    if (!lock) return fail(ServeError{lock.error()});
    return std::move(lock).value();
  }
  std::string build_turn_scope(const TurnRoute& route, const StateJson& guard,
                               std::string_view sender) const override {
    // Hashing a JSON array keeps the borders between the values: "ab", "c" and "a", "bc" give
    // different scopes.
    StateJson all = {route.topic, route.peer_or_topic, route.conversation_id, guard,
                     std::string(sender)};
    return ipc::sha256_hex(all.dump());
  }
  bool entry_matches_sender(const TurnRoute&, std::string_view user) const override {
    return user == entry_.config.sender_id;
  }
  bool entry_allows_workspace_read(const TurnRoute&, std::string_view) const override {
    return false;
  }
  // Returns the path without creating the directory.
  ServeResult<std::string> ensure_sessions_dir(std::string_view scope) const override {
    return root_->path() + "/native-sessions-scout/" + std::string(scope);
  }
  ServeResult<std::string> worktree_guidance(std::string_view, std::string_view prompt,
                                             WorkspaceAccess, bool) const override {
    // The prompt is wrapped as JSON, so "hi" becomes {"request":"hi"}.
    return StateJson{{"request", prompt}}.dump();
  }
  asio::awaitable<ServeResult<std::string>> sync_checkout(CheckoutSyncRequest,
                                                          LockHandle&) override {
    // Runs before the result is returned, which lets a test change something in the middle of a
    // sync.
    if (during_sync) during_sync();
    co_return std::string(40, 'b');
  }
  asio::awaitable<ServeResult<std::shared_ptr<const TurnModel>>> preflight_harness(
      std::string, std::optional<std::string>, std::string, std::string, std::string,
      bool) override {
    auto model = std::make_shared<TurnModel>();
    model->provider = std::string(64, 'c');
    co_return std::shared_ptr<const TurnModel>(model);
  }
  asio::awaitable<ServeResult<HarnessTurn>> dispatch_harness(HarnessTurnRequest request) override {
    // Recorded before the wait and the failure, so prompts also counts turns that fail.
    prompts.push_back(request.prompt_document);
    if (turn_time) {
      turn_running = true;
      // Waits on the host's clock: under a manual clock the turn ends once something moves that
      // clock far enough. Without turn_time there is no wait and turn_running stays false.
      co_await net::sleep_until(clock_, clock_.now_steady() + *turn_time);
      turn_running = false;
    }
    // Checked after the wait, so a test can have a turn run long and then fail.
    if (harness_failure) co_return fail(*harness_failure);
    co_return HarnessTurn{reply, session};
  }

  // A missing file reads as an empty string; exists() tells the two apart.
  std::string read(const std::string& name) const {
    std::ifstream in(root_path_ / name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(root_path_ / name); }

  mutable int rechecks = 0;
  // Called at every entry re-check; a value fails it.
  std::function<std::optional<ServeError>()> on_recheck;
  std::optional<ServeError> recheck_failure;
  std::optional<ServeError> harness_failure;
  std::string reply = "Here is the answer.";
  std::optional<std::string> session;
  std::vector<std::string> prompts;
  std::function<void()> during_sync;
  std::optional<std::chrono::milliseconds> turn_time;
  std::atomic<bool> turn_running = false;
  Settings settings_;
  std::string binding_ = std::string(64, 'd');

 private:
  // Static because the constructor calls it while the members are still being initialised. An
  // entry that cannot be read marks the test failed and gives an empty config.
  static ManagedConfig bound(const StateJson& entry) {
    auto config = ipc::read_managed_agent_config(entry);
    EXPECT_TRUE(config.ok()) << entry.dump();
    return config.ok() ? std::move(config).value() : ManagedConfig{};
  }

  // Held by reference, so a clock passed in must outlive the host.
  const Clock& clock_;
  testing::TempDir temp_;
  std::filesystem::path root_path_;
  // Optional because the directory must be made before it can be opened. Declared after temp_, it
  // is destroyed first.
  std::optional<StateRoot> root_;
  ManagedEntry entry_;
  std::string checkout_;
};

}  // namespace brackwen::worker::inbox::test
