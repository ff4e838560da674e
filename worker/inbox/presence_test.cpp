// Presence: the heartbeat's body and workspace rules, and what the view file
// says after each kind of publication.
#include "worker/inbox/presence.h"

#include "testing/manual_clock.h"
#include "testing/worker/inbox_test_support.h"

namespace brackwen::worker::inbox::test {
namespace {

// The rows sit on either side of each limit: ids of 64 and 65 bytes, names of 80 and 81
// characters. The remaining refusals cover a bad first or inner id character, a drive prefix,
// separators, outer white space and control characters.
TEST(HeartbeatBody, WorkspaceRules) {
  const struct {
    std::string id, name;
    bool valid;
  } cases[] = {
      {"scout", "scout", true},
      {"a", "x", true},
      {std::string(64, 'a'), "n", true},
      {std::string(65, 'a'), "n", false},
      {"-scout", "n", false},
      {"sc.out", "n", false},
      {"s", "C:", false},
      {"s", "a/b", false},
      {"s", "a\\b", false},
      {"s", " lead", false},
      {"s", "trail ", false},
      {"s", "", false},
      {"s", "tab\there", false},
      {"s", "c1\xC2\x85", false},
      {"s", std::string(80, 'n'), true},
      {"s", std::string(81, 'n'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_heartbeat_workspace({c.id, c.name, true}), c.valid) << c.id << " " << c.name;
  }
  // Compared as text and not as parsed JSON, so a changed key order or added spacing fails the
  // test.
  EXPECT_EQ(
      serialize_heartbeat_body(kDevice, {{"scout", "scout", true}}, true),
      R"({"device_id":")" + kDevice +
          R"(","active":true,"workspaces":[{"id":"scout","name":"scout","policy":"read_only","active":true}]})");
  EXPECT_EQ(serialize_heartbeat_body(kDevice, {}, false),
            R"({"device_id":")" + kDevice + R"(","active":false,"workspaces":[]})");
}

// Overlays changes on a complete entry. A null value erases the key, so {"deviceId", nullptr}
// gives an entry without a device, and another value replaces or adds it.
StateJson entry_with(StateJson changes) {
  StateJson entry = {{"id", "scout"}, {"repo", "/src/app"},  {"baseline", "main"},
                     {"revision", 3}, {"deviceId", kDevice}, {"senderId", kOwner}};
  for (auto& [key, value] : changes.items()) {
    if (value.is_null()) {
      entry.erase(key);
    } else {
      entry[key] = value;
    }
  }
  return entry;
}

class PresenceTest : public FakeRemoteTest {
 protected:
  ServeResult<void> publish(TestHost& host, bool active) {
    // Drives the coroutine to its end on the fixture's io_context, so the file and the request log
    // can be read straight afterwards.
    return run_to_end(io_, publish_presence(host, client(), active));
  }
  static json view(const TestHost& host) {
    // Read from disk on each call; the name follows from the entry id "scout".
    return json::parse(host.read("managed-scout.view.json"));
  }
};

TEST_F(PresenceTest, ConfirmedHeartbeatWritesReady) {
  // A fixed time with a part of 120 milliseconds, so that lastSeen shows whether the fraction
  // survives as ".120Z".
  ManualClock clock(std::chrono::sys_days(std::chrono::year{2026} / 6 / 1) +
                    std::chrono::milliseconds(120));
  TestHost host(entry_with({}), clock);
  ASSERT_TRUE(publish(host, true));
  const json written = view(host);
  EXPECT_EQ(written["status"], "ready");
  EXPECT_EQ(written["online"], true);
  EXPECT_EQ(written["inboxReady"], true);
  EXPECT_EQ(written["lastSeen"], "2026-06-01T00:00:00.120Z");
  EXPECT_EQ(written["revision"], 3);
  const auto requests = logged();
  // The fatal form is needed, because the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["target"], "/v1/agent/runtime/heartbeat");
  EXPECT_EQ(
      requests[0]["body"],
      R"({"device_id":")" + kDevice +
          R"(","active":true,"workspaces":[{"id":"scout","name":"scout","policy":"read_only","active":true}]})");
  bool features = false;
  // Scans all headers and accumulates with |=, so the test does not depend on their order.
  for (const auto& header : requests[0]["headers"]) {
    features |= header[0] == "x-brackwen-runtime-features" && header[1] == "agent-dm";
  }
  EXPECT_TRUE(features);
  // One recheck before the heartbeat and one after its confirmation.
  EXPECT_EQ(host.rechecks, 2);
}

// With deviceId erased nothing is sent, yet the view says "ready"; an erased revision is written
// as 0.
TEST_F(PresenceTest, WithoutDeviceNoHeartbeatAndReady) {
  TestHost host(entry_with({{"deviceId", nullptr}, {"revision", nullptr}}));
  ASSERT_TRUE(publish(host, true));
  EXPECT_EQ(view(host)["status"], "ready");
  EXPECT_EQ(view(host)["revision"], 0);
  EXPECT_TRUE(logged().empty());
}

// Covers three replies that do not confirm: a success code with the wrong status word, a 409
// refusal and an oversized body. Each has to leave the same view.
TEST_F(PresenceTest, UnconfirmedHeartbeatsLeaveConnecting) {
  const std::string path = "/v1/agent/runtime/heartbeat";
  const json faults[] = {
      {{"path", path},
       {"method", "PUT"},
       {"action", "reply"},
       {"status", 200},
       {"body", R"({"status":"online"})"},
       {"headers", {{"x-brackwen-actor", "agent"}, {"content-type", "application/json"}}}},
      {{"path", path},
       {"method", "PUT"},
       {"action", "status"},
       {"status", 409},
       {"code", "runtime_not_bound"}},
      {{"path", path}, {"method", "PUT"}, {"action", "oversized"}, {"size", 1025}},
  };
  for (const auto& spec : faults) {
    // A new host for each fault, so that a view is not carried over from the round before.
    TestHost host(entry_with({}));
    fault(spec);
    // Publishing itself succeeds, as a heartbeat failure shows only in the view.
    ASSERT_TRUE(publish(host, true)) << spec.dump();
    EXPECT_EQ(view(host)["status"], "connecting") << spec.dump();
    EXPECT_EQ(view(host)["online"], false);
    EXPECT_FALSE(view(host).contains("lastSeen"));
    // Cleared so that the next round meets only its own fault.
    ASSERT_TRUE(fake_.clear_faults());
  }
}

TEST_F(PresenceTest, ClosingWritesConnectingThenSendsInactive) {
  TestHost host(entry_with({}));
  ASSERT_TRUE(publish(host, false));
  EXPECT_EQ(view(host)["status"], "connecting");
  // Closing takes the branch that does not recheck the entry.
  EXPECT_EQ(host.rechecks, 0);
  const auto requests = logged();
  ASSERT_EQ(requests.size(), 1u);
  // The inactive heartbeat names no workspace, though the entry has one.
  EXPECT_EQ(requests[0]["body"],
            R"({"device_id":")" + kDevice + R"(","active":false,"workspaces":[]})");
}

TEST_F(PresenceTest, EntryFailuresEndThePublication) {
  // An empty id is still present in the entry, unlike an erased key, and is refused with the
  // enrollment message.
  TestHost no_id(entry_with({{"id", ""}}));
  const auto missing = publish(no_id, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ServeError::message(kIncompleteEnrollment));

  TestHost changed(entry_with({}));
  // The first recheck fails, which comes before both the heartbeat and the write, so no view file
  // may appear.
  changed.recheck_failure = ServeError{IoError::fixed(IoKind::kPermissionDenied, {})};
  EXPECT_FALSE(publish(changed, true));
  EXPECT_FALSE(changed.exists("managed-scout.view.json"));
}

}  // namespace
}  // namespace brackwen::worker::inbox::test
