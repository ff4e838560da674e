// The routes that read the saved session, take its lock, write the model
// files or start the worker, served as the Daemon serves them: on a
// connection loop marked as an event loop, with the remote calls on a main
// loop marked too. In a debug build any of that work on either loop stops
// the test (see local-ipc/base/may_block.h), so an answer shows it ran on the
// blocking pool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "local-ipc/event_loop_thread.h"
#include "local-ipc/net/http_client.h"
#include "local-ipc/sha256.h"
#include "runtime/daemon/daemon_state.h"
#include "runtime/daemon/dispatcher.h"
#include "testing/cache_seed.h"
#include "testing/fake_remote/fake_remote_client.h"
#include "testing/store_fixture.h"
#include "testing/token_fixtures.h"
#include "testing/worker_stand_in.h"

namespace brackwen::testing {
namespace loop_served_routes_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = nlohmann::json;
using ipc::fixtures::human_token;

// Fixed ids, because the seeded remote, the registry file and the requests must all name the same
// user, topic, connection and device.
const std::string kAnn = hex_id("usr_", 1);
const std::string kTopic = hex_id("topic_", 0x10);
const std::string kConnection = hex_id("agtc_", 0x30);
const std::string kDevice = hex_id("dev_", 0x40);
const std::string kAnnToken = human_token("ann_token_0123456789");
// An answer that has not come by then counts as none, and the test fails at its ASSERT instead of
// waiting forever.
constexpr auto kAnswerWait = std::chrono::seconds(60);

// An io_context run on a thread of its own until the fixture ends.
struct LoopThread {
  asio::io_context io;
  // Keeps run() from returning while nothing is queued. The threads start before the first
  // request, so without it the loops would end at once. It is built from `io`, which must
  // therefore be declared first.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;

  // Handlers still queued are dropped, not finished. The joinable() check covers a SetUp that
  // failed before the thread was started.
  void stop() {
    work.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

class LoopServedRoutes : public ::testing::Test {
 protected:
  // The order matters: the remote's origin names the session file, and the store and a running
  // main loop come before the state that uses them. A failed ASSERT skips the test body, but
  // TearDown still runs.
  void SetUp() override {
    ASSERT_TRUE(fake_.started());
    const std::string expires = "2999-01-01T00:00:00Z";
    // The grant ties Ann, the topic, the connection and the device together just as the access
    // test's registry entry does. The far expiry keeps both the grant and the session valid.
    auto seeded = fake_.seed({{"users", {{{"id", kAnn}, {"name", "Ann"}}}},
                              {"topics", {{{"id", kTopic}, {"participants", Json::array({kAnn})}}}},
                              {"grants",
                               {{{"id", kConnection},
                                 {"owner", kAnn},
                                 {"topic_id", kTopic},
                                 {"expires_at", expires},
                                 {"device_id", kDevice}}}},
                              {"tokens", {{{"token", kAnnToken}, {"principal", kAnn}}}}});
    ASSERT_TRUE(seeded.ok()) << seeded.error().message;
    config_ = stand_in_.state_dir().parent_path() / "config";
    ASSERT_EQ(::mkdir(config_.c_str(), 0700), 0);
    // The file name holds the SHA-256 of the API origin, the same string request() sends as its
    // API base.
    write_private(config_ / ("session-" + ipc::sha256_hex(fake_.origin()) + ".json"),
                  Json{{"token", kAnnToken}, {"expires_at", expires}}.dump());
    ::setenv("BRACKWEN_CONFIG_DIR", config_.c_str(), 1);

    auto store = projection::testing::migrate_file(stand_in_.state_dir() / "local.sqlite3");
    ASSERT_TRUE(store);
    main_.thread = std::thread([this] {
      // Marks the calling thread, so it has to run on the new thread itself and before run() takes
      // the first handler.
      ipc::mark_event_loop_thread();
      main_.io.run();
    });
    // Bound to the main loop, so the remote calls run there and not on the loop that serves the
    // request.
    auto http = net::HttpClient::create(main_.io.get_executor());
    ASSERT_TRUE(http.ok());
    state_ = std::make_shared<daemon::DaemonState>(
        agents::WorkerLauncher(stand_in_.worker(), stand_in_.state_dir()), "{}", store,
        std::make_shared<net::HttpClient>(std::move(*http)), blocking_, SystemClock::instance());
    connection_.thread = std::thread([this] { ipc::run_event_loop(connection_.io, hops_); });
  }

  // Both loop threads are joined before the state is released, so neither can be inside a handler
  // that uses it.
  void TearDown() override {
    connection_.stop();
    main_.stop();
    state_.reset();
    ::unsetenv("BRACKWEN_CONFIG_DIR");
  }

  // Returns void because ASSERT needs that; a failure ends this function but not its caller. The
  // mode in open() applies only when the file is created.
  static void write_private(const fs::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  daemon::LocalRequest request(std::string method, std::string target,
                               std::optional<Json> body = std::nullopt) const {
    daemon::LocalRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = {{"host", std::string(build::kLocalHost)},
                 {"x-brackwen-api-base", fake_.origin()},
                 {"authorization", "Bearer " + kAnnToken},
                 {"x-brackwen-expect-actor", "human"}};
    if (body) {
      r.headers.emplace_back("content-type", "application/json");
      r.body = body->dump();
      // The size is known, so both bounds are equal: the body {"a":1} sets each to 7.
      r.body_lower = r.body.size();
      r.body_upper = r.body.size();
    }
    return r;
  }

  // The answer, served on the connection loop.
  std::optional<daemon::LocalResponse> serve(daemon::LocalRequest r) {
    std::promise<daemon::LocalResponse> answered;
    auto answer = answered.get_future();
    // The coroutine runs on the connection loop while the test thread waits on the future, so the
    // code under test never runs on the test's own thread.
    asio::co_spawn(connection_.io, daemon::handle_local_request(state_, stop_, std::move(r)),
                   [&answered](std::exception_ptr, daemon::LocalResponse response) {
                     answered.set_value(std::move(response));
                   });
    if (answer.wait_for(kAnswerWait) != std::future_status::ready) return std::nullopt;
    return answer.get();
  }

  // Names are compared with case, the first match wins, and a missing header reads as "".
  static std::string header(const daemon::LocalResponse& response, const std::string& name) {
    for (const auto& [n, v] : response.headers) {
      if (n == name) return v;
    }
    return {};
  }

  fake_remote::FakeRemote fake_;
  WorkerStandIn stand_in_;
  fs::path config_;
  // Neither loop runs on these threads, so file, lock and worker work is allowed here.
  asio::thread_pool blocking_{2};
  LoopThread main_;
  LoopThread connection_;
  ipc::LoopHops hops_;
  std::shared_ptr<net::StopSignal> stop_ = std::make_shared<net::StopSignal>();
  std::shared_ptr<daemon::DaemonState> state_;
};

TEST_F(LoopServedRoutes, ModelSettingsAreSavedAndReadOffTheLoop) {
  auto saved =
      serve(request("PUT", "/local/v1/model", Json{{"model", "model-a"}, {"manual", nullptr}}));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200) << saved->body;
  // Read straight from disk, so the setting must really have been written. A missing file reads as
  // "" and fails the search.
  std::ifstream settings(config_ / "llm-settings.json");
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(settings), {}).find("model-a"),
            std::string::npos);

  // A separate request must find what the PUT stored; "model" in the request comes back as
  // "default_model".
  auto viewed = serve(request("GET", "/local/v1/model"));
  ASSERT_TRUE(viewed);
  EXPECT_EQ(viewed->status, 200) << viewed->body;
  EXPECT_EQ(header(*viewed, "x-brackwen-actor"), "human");
  EXPECT_EQ(Json::parse(viewed->body)["default_model"], "model-a");
}

TEST_F(LoopServedRoutes, WorkspaceAccessChecksTheSessionAndRunsTheWorkerOffTheLoop) {
  // The origin, sender, connection, device and topic repeat the seeded grant, so the entry and the
  // remote agree on whose Agent this is.
  write_private(stand_in_.state_dir() / "managed-agents.json",
                Json::array({{{"id", "scout"},
                              {"apiOrigin", fake_.origin()},
                              {"senderId", kAnn},
                              {"connectionId", kConnection},
                              {"deviceId", kDevice},
                              {"topicId", kTopic},
                              {"revision", 3}}})
                    .dump());
  const Json granted = {{"id", "scout"}, {"workspace_access", "read-only"}};
  stand_in_.write_scenario({{"manage", {{"actions", {{"access", {{"stdout", granted.dump()}}}}}}}});

  auto access = serve(request("POST", "/local/v1/managed-agents/access",
                              Json{{"mode", "read-only"}, {"options", {{"id", "scout"}}}}));
  ASSERT_TRUE(access);
  EXPECT_EQ(access->status, 200) << access->body;
  // Compared as parsed JSON, so spacing and member order do not matter.
  EXPECT_EQ(Json::parse(access->body), granted);
  // The worker must have been started exactly once: the answer came from it, and the route did not
  // start it again.
  EXPECT_EQ(stand_in_.starts_of("manage").size(), 1u);
}

}  // namespace loop_served_routes_test
}  // namespace brackwen::testing
