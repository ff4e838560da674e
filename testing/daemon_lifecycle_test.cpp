// The Daemon's life as its clients and its cache see it: the identity it
// answers, connections served side by side, and what a clean stop and a crash
// leave in the cache for the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/daemon/shutdown.h"
#include "runtime/projection/queries.h"
#include "runtime/projection/sqlite.h"
#include "testing/cache_seed.h"
#include "testing/daemon_process.h"
#include "testing/daemon_with_remote.h"
#include "testing/token_fixtures.h"

namespace brackwen::testing {
namespace daemon_lifecycle_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

HttpCall info_call(bool keep_alive = false) {
  HttpCall call;
  call.target = "/local/v1/info";
  call.keep_alive = keep_alive;
  return call;
}

// The cache file of a stopped Daemon, opened directly.
class Cache {
 public:
  explicit Cache(const fs::path& state_dir) {
    auto opened =
        projection::Connection::open((state_dir / "local.sqlite3").string(), SQLITE_OPEN_READWRITE);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().describe());
    if (opened.ok()) connection_ = std::move(opened).value();
  }

  std::int64_t integer(const std::string& sql) const {
    auto value = projection::query_row(connection_, sql, {},
                                       [](const auto& row) { return row.column_integer(0); });
    EXPECT_TRUE(value.ok()) << sql;
    return value.ok() ? *value : -1;
  }

  bool marker_present() const { return integer("SELECT count(*) FROM cache_session") == 1; }

  void run(const std::string& sql) const {
    auto ran = connection_.execute_batch(sql);
    ASSERT_TRUE(ran.ok()) << ran.error().describe() << " in: " << sql;
  }

  // One profile in use and one the remote service denied, as a sync leaves them.
  void seed_profiles() const {
    run("INSERT INTO profiles(key,credential_grant,identity,denied) VALUES "
        "('in-use',CAST('{\"grant\":1}' AS BLOB),CAST('{\"id\":1}' AS BLOB),0),"
        "('denied',X'',X'',2)");
  }

  std::optional<projection::ProfileCredential> profile(const std::string& key) const {
    auto read = projection::read_profile_credential(connection_, key);
    EXPECT_TRUE(read.ok());
    return read.ok() ? *read : std::nullopt;
  }

 private:
  projection::Connection connection_;
};

TEST(DaemonLifecycle, CleanStopRemovesTheMarkerAndKeepsProfiles) {
  TempDir root;
  const fs::path state = root.path() / "runtime";
  std::string first_instance;
  {
    DaemonProcess daemon(state);
    ASSERT_TRUE(daemon.started()) << daemon.stderr_so_far();
    EXPECT_TRUE(Cache(state).marker_present());

    auto first = daemon.call(info_call());
    auto second = daemon.call(info_call());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->header("content-type"), "application/json");
    EXPECT_EQ(first->header("x-brackwen-daemon-protocol"), "1");
    EXPECT_EQ(first->header("cache-control"), "no-store");
    EXPECT_FALSE(first->header("x-brackwen-actor"));
    // The same identity, byte for byte, for the life of the process.
    EXPECT_EQ(first->body, second->body);

    auto identity = nlohmann::ordered_json::parse(first->body);
    first_instance = identity["instance"].get<std::string>();
    EXPECT_TRUE(std::regex_match(
        first_instance,
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << first_instance;
    EXPECT_EQ(first->body,
              "{\"instance\":\"" + first_instance + "\",\"managed_enrollment\":true,\"pid\":" +
                  std::to_string(daemon.pid()) + ",\"protocol\":1,\"version\":\"0.2.67\"}");

    const fs::path socket = daemon.socket();
    auto stopped = daemon.stop(SIGTERM);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.err, "");
    // The socket goes with the Daemon.
    EXPECT_FALSE(fs::exists(socket));
  }
  EXPECT_FALSE(Cache(state).marker_present());
  Cache(state).seed_profiles();

  {
    DaemonProcess daemon(state);
    ASSERT_TRUE(daemon.started()) << daemon.stderr_so_far();
    auto info = daemon.call(info_call());
    ASSERT_TRUE(info);
    auto identity = nlohmann::json::parse(info->body);
    EXPECT_NE(identity["instance"], first_instance);
    EXPECT_EQ(identity["pid"], daemon.pid());
    EXPECT_EQ(daemon.stop(SIGTERM).exit_code, 0);
  }
  // A start after a clean stop trusts the cache.
  Cache cache(state);
  EXPECT_FALSE(cache.marker_present());
  auto in_use = cache.profile("in-use");
  ASSERT_TRUE(in_use);
  EXPECT_EQ(in_use->credential_grant, "{\"grant\":1}");
  EXPECT_FALSE(in_use->denied);
}

TEST(DaemonLifecycle, KillLeavesTheMarkerAndTheNextStartClearsProfilesInUse) {
  TempDir root;
  const fs::path state = root.path() / "runtime";
  {
    DaemonProcess daemon(state);
    ASSERT_TRUE(daemon.started()) << daemon.stderr_so_far();
    auto killed = daemon.stop(SIGKILL);
    EXPECT_EQ(killed.signal, SIGKILL);
  }
  {
    Cache cache(state);
    EXPECT_TRUE(cache.marker_present());
    cache.seed_profiles();
  }
  {
    DaemonProcess daemon(state);
    ASSERT_TRUE(daemon.started()) << daemon.stderr_so_far();
    auto stopped = daemon.stop(SIGTERM);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  }
  Cache cache(state);
  EXPECT_FALSE(cache.marker_present());
  // The profile in use lost its cached grant and identity and is cleared
  // (denied 1); the denied one kept its state.
  auto in_use = cache.profile("in-use");
  ASSERT_TRUE(in_use);
  EXPECT_EQ(in_use->credential_grant, "");
  EXPECT_EQ(cache.integer("SELECT denied FROM profiles WHERE key='in-use'"), 1);
  EXPECT_EQ(cache.integer("SELECT length(identity) FROM profiles WHERE key='in-use'"), 0);
  EXPECT_EQ(cache.integer("SELECT denied FROM profiles WHERE key='denied'"), 2);
}

class ServingDaemon : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.started()) << daemon_.stderr_so_far(); }

  TempDir root_;
  DaemonProcess daemon_{root_.path() / "runtime"};
};

TEST_F(ServingDaemon, TwoClientsConnectedAtOnceAreBothServed) {
  HttpConnection first(daemon_.socket());
  HttpConnection second(daemon_.socket());
  ASSERT_TRUE(first.connected() && second.connected());
  // The second is served while the first holds its connection open, and the
  // first is still served afterwards, on the same connection.
  for (HttpConnection* client : {&second, &first, &second, &first}) {
    ASSERT_TRUE(client->send(format_request(info_call(true))));
    auto answer = client->read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
}

TEST_F(ServingDaemon, IdleConnectionsAreClosedAtOnceOnStop) {
  HttpConnection between_requests(daemon_.socket());
  ASSERT_TRUE(between_requests.send(format_request(info_call(true))));
  ASSERT_TRUE(between_requests.read_answer());
  HttpConnection silent(daemon_.socket());
  ASSERT_TRUE(silent.connected());
  // Both stay open while the Daemon serves: each is watched for a while, so
  // a server that closed them soon after would be caught.
  EXPECT_FALSE(between_requests.closed_by_peer(50ms));
  EXPECT_FALSE(silent.closed_by_peer(50ms));

  // Had either connection been left open, the drain would have waited out
  // its grace and the shutdown would have failed. Closed at once means seen
  // closed before the grace could have ended: the time from the signal to
  // the close, not the process's whole exit, which a sanitized build on a
  // loaded machine may stretch past it.
  const auto start = std::chrono::steady_clock::now();
  auto stopping = std::async(std::launch::async, [&] { return daemon_.stop(SIGTERM); });
  const auto grace_left = [&] {
    return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(
                             start + daemon::kDrainGrace - std::chrono::steady_clock::now()));
  };
  EXPECT_TRUE(between_requests.closed_by_peer(grace_left()));
  EXPECT_TRUE(silent.closed_by_peer(grace_left()));
  const auto stopped = stopping.get();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.err, "");
}

// The Daemon against the fake remote service, for a stop that meets
// requests still queued.
class StopWithQueuedRequests : public DaemonWithRemoteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonWithRemoteTest::SetUp());
    auto seeded = fake_.seed(
        {{"users", {{{"id", kUser}}}}, {"tokens", {{{"token", kToken}, {"principal", kUser}}}}});
    ASSERT_TRUE(seeded.ok()) << seeded.error().message;
    ASSERT_NO_FATAL_FAILURE(start_daemon());
  }

  HttpCall sync_call() const {
    HttpCall call;
    call.method = "POST";
    call.target = "/local/v1/sync";
    call.headers = {{"x-brackwen-api-base", fake_.origin()}, {"authorization", "Bearer " + kToken}};
    call.body = "";
    return call;
  }

  bool identity_requested() const {
    return !remote_log([](const nlohmann::json& item) {
              return item.value("target", "") == "/v1/agent/status";
            }).empty();
  }

  const std::string kUser = hex_id("usr_", 1);
  const std::string kToken = ipc::fixtures::human_token("queued_sync_0123456789");
};

// Syncs queued behind a slow pass whose clients have given up (as `tolve
// sync -m 0.3` does) leave with their clients: only the pass under way is
// waited for, so the stop drains, removes the marker and leaves no socket.
TEST_F(StopWithQueuedRequests, SyncsWhoseClientsLeftDoNotHoldUpTheStop) {
  // Each pass waits a second for its first answer, so the syncs of one
  // profile queue one behind the other.
  auto slowed = fake_.set_fault(
      {{"path", "/v1/agent/status"}, {"sticky", true}, {"delay_ms", 1000}, {"action", "none"}});
  ASSERT_TRUE(slowed.ok()) << slowed.error().message;
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<HttpConnection>(daemon_->socket()));
    ASSERT_TRUE(clients.back()->send(format_request(sync_call())));
  }
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!identity_requested() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(identity_requested());
  clients.clear();

  const fs::path socket = daemon_->socket();
  auto stopped = daemon_->stop(SIGTERM);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.err, "");
  EXPECT_FALSE(Cache(state_).marker_present());
  EXPECT_FALSE(fs::exists(socket));
}

}  // namespace daemon_lifecycle_test
}  // namespace brackwen::testing
