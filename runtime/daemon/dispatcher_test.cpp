#include "runtime/daemon/dispatcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "build_config.h"
#include "local-ipc/platform/unique_fd.h"
#include "runtime/daemon/client_presence.h"
#include "runtime/daemon/routes.h"
#include "testing/manual_clock.h"
#include "testing/run_to_end.h"
#include "testing/store_fixture.h"

namespace brackwen::daemon {
namespace {

namespace asio = boost::asio;

class DispatcherStoreTest : public ::testing::Test {
 protected:
  template <class T>
  T run_to_end(asio::awaitable<T> work) {
    return ::brackwen::testing::run_to_end(io_, std::move(work));
  }

  LocalRequest request(std::string target) const {
    LocalRequest request;
    request.method = "GET";
    request.target = std::move(target);
    request.headers = {{"host", build::kLocalHost},
                       {"authorization", "Bearer " + token_},
                       {"x-brackwen-api-base", "https://api.tolve.example"}};
    return request;
  }

  LocalResponse dispatch(std::string target) {
    return run_to_end(handle_local_request(state_, stop_, request(std::move(target))));
  }

  projection::testing::TempDir dir_;
  std::shared_ptr<projection::ProjectionStore> store_ =
      projection::testing::migrate_file(dir_.path() / "local.sqlite3");
  // Destroyed after the pool, as the Daemon's loop outlives its pool: a pool
  // thread may still be waking the loop after its last handler ran.
  asio::io_context io_;
  asio::thread_pool pool_{1};
  ManualClock clock_;
  std::shared_ptr<DaemonState> state_ =
      std::make_shared<DaemonState>(agents::WorkerLauncher(std::nullopt, dir_.path()),
                                    "{\"identity\":1}", store_, nullptr, pool_, clock_);
  std::shared_ptr<net::StopSignal> stop_ = std::make_shared<net::StopSignal>();
  std::string token_ = std::string(build::kHumanTokenPrefix) + "dispatcher";
};

// A store operation that throws answers "cache_error"; the Daemon serves the
// requests after it as before.
TEST_F(DispatcherStoreTest, ExceptionInAStoreOperationAnswersCacheErrorAndServingGoesOn) {
  const LocalResponse before = dispatch("/local/v1/unread");

  auto faulted = run_to_end(
      state_->store.run([](projection::ProjectionStore&) -> Result<std::string, LocalError> {
        throw std::runtime_error("fault inside a store operation");
      }));
  ASSERT_FALSE(faulted.ok());
  EXPECT_EQ(faulted.error(), LocalError("cache_error", 500));
  const LocalResponse answer = error_response(faulted.error());
  EXPECT_EQ(answer.status, 500);

  const LocalResponse info = dispatch("/local/v1/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, "{\"identity\":1}");
  const LocalResponse after = dispatch("/local/v1/unread");
  EXPECT_EQ(after.status, before.status);
  EXPECT_EQ(after.body, before.body);
}

// A cached read under way when the Daemon's stop fires is served to its end
// and answered as stopping once it has run, like any other request.
TEST_F(DispatcherStoreTest, ACachedReadUnderWayWhenTheStopFiresIsAnsweredStopping) {
  projection::ConnectionGuard held(*store_);
  ASSERT_TRUE(held.ok());
  std::optional<LocalResponse> answer;
  asio::co_spawn(io_, handle_local_request(state_, stop_, request("/local/v1/unread")),
                 [&answer](std::exception_ptr, LocalResponse response) { answer = response; });
  // Up to its hops to the pool the request never waits, so once the loop has
  // nothing left to run it is past the stop's first check and waits for the
  // store, which this test holds.
  io_.poll();
  ASSERT_FALSE(answer);
  stop_->fire();
  // A request the stop reached before it began would be answered at once;
  // this one runs on until the store lets it.
  io_.poll();
  EXPECT_FALSE(answer);
  held.release();
  io_.restart();
  io_.run();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  const std::pair<std::string, std::string> anonymous{"x-brackwen-actor", "anonymous"};
  EXPECT_NE(std::find(answer->headers.begin(), answer->headers.end(), anonymous),
            answer->headers.end());
  EXPECT_NE(answer->body.find("\"daemon_stopping\""), std::string::npos) << answer->body;
}

// A cached read that waits for the store while its client closes the
// connection is not made (its answer goes nowhere); one whose client stays
// is answered as before.
TEST_F(DispatcherStoreTest, ACachedReadWhoseClientLeftWhileItWaitedIsNotMade) {
  const LocalResponse made = dispatch("/local/v1/unread");
  for (const bool leaves : {false, true}) {
    SCOPED_TRACE(leaves ? "the client leaves" : "the client stays");
    int fds[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ipc::UniqueFd connection(fds[0]);
    ipc::UniqueFd client_end(fds[1]);

    // The pool's one thread is busy, so the read waits for the store. It is
    // seen busy before the read is sent: a thread that has just finished the
    // read above stays awake for a moment and would take the read straight
    // from the pool's hot lane, ahead of the queued blocker.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> busy;
    asio::post(pool_, [released, &busy] {
      busy.set_value();
      released.wait();
    });
    busy.get_future().wait();
    LocalRequest read = request("/local/v1/unread");
    auto client = std::make_shared<ClientPresence>(connection.get());
    read.client = client;
    std::optional<LocalResponse> answer;
    asio::co_spawn(io_, handle_local_request(state_, stop_, std::move(read)),
                   [&answer](std::exception_ptr, LocalResponse response) { answer = response; });
    io_.run_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(answer);

    if (leaves) client_end.reset();
    release.set_value();
    io_.restart();
    io_.run();
    io_.restart();
    ASSERT_TRUE(answer);
    if (leaves) {
      EXPECT_EQ(answer->status, 503);
      EXPECT_NE(answer->body.find("\"request_unconfirmed\""), std::string::npos) << answer->body;
    } else {
      EXPECT_EQ(answer->status, made.status);
      EXPECT_EQ(answer->body, made.body);
    }
    client->end();
  }
}

}  // namespace
}  // namespace brackwen::daemon
