// The happy road: a Human signs in, saves the model provider, creates an
// Agent; the owner's request in the Topic becomes one turn whose reply lands
// once on the service, is acknowledged and shows in the cached history; the
// Agent is paused, resumed and removed, and the Human signs out. When the
// suite runs as root, the same road runs again as an unprivileged user, where
// a check that only root's bypass of file permissions passes fails.
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "local-ipc/session.h"
#include "testing/cache_view.h"
#include "testing/e2e/road.h"

namespace brackwen::testing::e2e {
namespace {

using namespace std::chrono_literals;

class HappyRoad : public RoadTest {
 protected:
  void walk();
};

// The user nobody is, on Debian and most systems.
constexpr RunAs kUnprivileged{65534, 65534};

class UnprivilegedHappyRoad : public HappyRoad {
 protected:
  UnprivilegedHappyRoad() { as_ = kUnprivileged; }
};

TEST_F(HappyRoad, SignInCreateAnswerRemove) { walk(); }

TEST_F(UnprivilegedHappyRoad, SignInCreateAnswerRemove) { walk(); }

void HappyRoad::walk() {
  // Signing in.
  sign_in();
  const Json me = tolve_ok({"auth", "status"});
  EXPECT_EQ(me.value("id", me.value("user", Json::object()).value("id", "")), kOwner) << me;

  // The model provider and the Agent.
  save_provider();
  const Json model = tolve_ok({"model", "status"});
  EXPECT_EQ(model.value("provider", Json::object()).value("format", ""), "anthropic") << model;
  ASSERT_FALSE(create_agent().empty());
  ASSERT_TRUE(wait_for([&] { return run_worker().has_value(); })) << diagnostics();
  const uid_t user = as_ ? as_->uid : ::getuid();
  EXPECT_EQ(uid_of(daemon().pid()), user);
  if (const auto worker = run_worker()) {
    EXPECT_EQ(uid_of(*worker), user);
  }
  tolve_ok({"sync"});
  const Json agents = tolve_ok({"agent", "settings", "list"});
  EXPECT_NE(agents.dump().find(connection_), std::string::npos) << agents;
  // The worker reports the Agent ready once its first inbox pass is done.
  Json runtime;
  EXPECT_TRUE(wait_for([&] {
    runtime = tolve_ok({"runtime", "status"});
    for (const Json& agent : runtime.value("agents", Json::array())) {
      if (agent.value("id", "") == kAgentSlug && agent.value("online", false)) return true;
    }
    return false;
  })) << runtime;

  // The owner's request and the Agent's one reply.
  const Json request = post_request("Is the build green?");
  ASSERT_TRUE(wait_for([&] { return processed_acks() == 1; })) << diagnostics();
  const auto replies = agent_replies();
  ASSERT_EQ(replies.size(), 1u) << diagnostics();
  EXPECT_EQ(replies.front()["payload"]["text"], kProviderText);
  record_turn_figures(request, replies.front());

  // The reply in the cache after a sync.
  tolve_ok({"sync"});
  const Json history = cached_history();
  EXPECT_NE(history.dump().find(kProviderText), std::string::npos) << history;

  // Pause and resume; removal stops the worker and leaves the tombstone.
  tolve_ok({"agent", "pause", "--id", kAgentSlug});
  tolve_ok({"agent", "resume", "--id", kAgentSlug});
  tolve_ok({"agent", "remove", connection_, "--yes"});
  EXPECT_TRUE(wait_for([&] { return processes_named("brackwen-worker").empty(); }))
      << diagnostics();
  EXPECT_EQ(Cache(state_dir())
                .text("SELECT connection_id FROM roster_tombstones WHERE connection_id='" +
                      connection_ + "'"),
            connection_);

  const std::string token = human_token();
  sweep_for_credentials();
  tolve_ok({"auth", "logout"});
  EXPECT_FALSE(std::filesystem::exists(ipc::session_file_path(config_dir(), fake_.origin())));
  const ProcessResult after = tolve({"auth", "status"});
  EXPECT_NE(after.exit_code, 0) << after.out;
}

}  // namespace
}  // namespace brackwen::testing::e2e
