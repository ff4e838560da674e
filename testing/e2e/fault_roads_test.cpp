// The same road with faults on it: the worker killed in the middle of a
// turn, the Daemon killed and started again, and the remote service
// failing for a while. Each ends with exactly one reply per request, no
// process left behind and no credential shown.
#include <signal.h>

#include <chrono>
#include <string>

#include "testing/cache_view.h"
#include "testing/e2e/road.h"

namespace brackwen::testing::e2e {
namespace {

using namespace std::chrono_literals;

class FaultRoad : public RoadTest {
 protected:
  // Every reply of the Agent answers one request, and each request got one.
  void expect_one_reply_each(const std::vector<Json>& requests) {
    const auto replies = agent_replies();
    EXPECT_EQ(replies.size(), requests.size()) << diagnostics();
    for (const Json& request : requests) {
      int answering = 0;
      for (const Json& reply : replies) {
        answering += reply.value("reply_to", Json()) == request.value("message_id", Json()) ? 1 : 0;
      }
      EXPECT_EQ(answering, 1) << request << "\n" << Json(replies);
    }
  }
};

// The worker is killed while the harness waits for its model call; the
// Daemon's reconcile starts it again and the event ends with one reply:
// the answer, or the notice that the turn could not be confirmed.
TEST_F(FaultRoad, WorkerKilledInTheMiddleOfATurn) {
  bring_up_agent();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(
      provider_.script({{"method", "POST"}, {"path", "/v1/messages"}, {"hold", true}}).ok());
  const Json request = post_request("Is the build green?");
  ASSERT_TRUE(wait_for(
      [&] {
        const auto held = provider_.held();
        return held.ok() && *held >= 1;
      },
      30s))
      << diagnostics();
  const auto worker = run_worker();
  ASSERT_TRUE(worker.has_value());
  ASSERT_EQ(::kill(*worker, SIGKILL), 0);
  // The harness of the killed worker goes with it.
  EXPECT_TRUE(wait_for([&] { return processes_named("jcode").empty(); }, 30s));
  ASSERT_TRUE(provider_.release().ok());

  ASSERT_TRUE(wait_for([&] {
    const auto now = run_worker();
    return now && *now != *worker;
  })) << diagnostics();
  ASSERT_TRUE(wait_for_processed(1)) << diagnostics();
  expect_one_reply_each({request});
  sweep_for_credentials();
}

// The Daemon is killed: none of its workers, harnesses or relays outlives
// it, its cache stays whole, the next sync brings the cache level with what
// was said meanwhile, and the Agent answers the next request.
TEST_F(FaultRoad, DaemonKilledAndStartedAgain) {
  bring_up_agent();
  ASSERT_FALSE(HasFatalFailure());
  const Json first = post_request("Is the build green?");
  ASSERT_TRUE(wait_for_processed(1)) << diagnostics();
  tolve_ok({"sync"});
  const std::string before = Cache(state_dir()).rows();

  daemon().stop(SIGKILL);
  EXPECT_TRUE(wait_for(
      [&] {
        return processes_named("brackwen-worker").empty() && processes_named("jcode").empty();
      },
      10s));
  {
    // The Agent's own profile may still commit a sync between the snapshot
    // and the kill, so later rows may be added; no committed message may be
    // lost.
    const Cache cache(state_dir());
    EXPECT_EQ(cache.text("PRAGMA integrity_check"), "ok");
    const std::string after = cache.rows();
    std::size_t begin = 0;
    while (begin < before.size()) {
      std::size_t end = before.find('\n', begin);
      if (end == std::string::npos) end = before.size();
      const std::string row = before.substr(begin, end - begin);
      if (row.starts_with("m|")) {
        EXPECT_NE(after.find(row), std::string::npos) << row;
      }
      begin = end + 1;
    }
  }

  // Said while no Daemon ran; the request asks the Agent again.
  ASSERT_TRUE(
      fake_.post_message({{"room", kTopic}, {"author", kOwner}, {"text", "Meanwhile."}}).ok());
  start_daemon();
  ASSERT_FALSE(HasFatalFailure());
  tolve_ok({"sync"});
  EXPECT_NE(cached_history().dump().find("Meanwhile."), std::string::npos);

  // The message said meanwhile is an event too, one without a request.
  const Json second = post_request("And now?");
  ASSERT_TRUE(wait_for_processed(3)) << diagnostics();
  expect_one_reply_each({first, second});
  sweep_for_credentials();
}

// The remote service answers 503 and drops connections for a while, and
// cuts the answer to the reply's post: nothing is lost and the reply lands
// once when the service is back.
TEST_F(FaultRoad, RemoteServiceFailingForAWhile) {
  bring_up_agent();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(
      fake_.set_fault({{"path", "/v1/agent/events*"}, {"action", "drop"}, {"sticky", true}}).ok());
  ASSERT_TRUE(fake_
                  .set_fault({{"path", "/v1/*"},
                              {"action", "status"},
                              {"status", 503},
                              {"code", "unavailable"},
                              {"sticky", true}})
                  .ok());
  const Json request = post_request("Is the build green?");
  // A while: until the programs have met the faults a few times.
  const auto faulted = [&](const std::string& part) {
    return remote_requests([&](const Json& item) {
             return item.value("fault", 0) != 0 &&
                    item.value("target", "").find(part) != std::string::npos;
           })
        .size();
  };
  ASSERT_TRUE(wait_for([&] { return faulted("/v1/") >= 3; }, 30s)) << diagnostics();
  ASSERT_TRUE(fake_.clear_faults().ok());
  // The first post of the reply is stored, but its answer is cut short.
  ASSERT_TRUE(fake_
                  .set_fault({{"path", "/v1/topics/" + kTopic + "/messages"},
                              {"method", "POST"},
                              {"action", "truncated"}})
                  .ok());

  ASSERT_TRUE(wait_for_processed(1)) << diagnostics();
  expect_one_reply_each({request});
  EXPECT_EQ(agent_replies().front()["payload"]["text"], kProviderText);
  sweep_for_credentials();
}

}  // namespace
}  // namespace brackwen::testing::e2e
