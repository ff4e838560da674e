// The Topic read of a Topic event against the fake service: the requests it
// makes, the checks of each answer, and the one deadline over all three.
#include "worker/inbox/topic_read.h"

#include "testing/manual_clock.h"
#include "testing/worker/inbox_test_support.h"

namespace brackwen::worker::inbox::test {
namespace {

// Runs the coroutine under test to its end, so each test can look at a plain Result and at the
// requests the fake service logged.
class TopicReadTest : public FakeRemoteTest {
 protected:
  // The between callback is handed to run_to_end and lets a test act while the read is still in
  // progress; the deadline test moves its manual clock there.
  Result<TopicRead, RemoteError> read(const AgentApiClient& client, const json& event_json,
                                      const Clock& clock = SystemClock::instance(),
                                      const std::function<void()>& between = {}) {
    return run_to_end(io_, fetch_event_topic(client, event(client, event_json), clock), between);
  }
};

// The whole list of targets is compared, so a needless grant request for the own Topic would fail
// here, as would a change in the order of the two reads.
TEST_F(TopicReadTest, OwnTopicReadsTopicAndPolicyOnly) {
  const auto agent = client();
  const auto result = read(agent, topic_event_json(1));
  ASSERT_TRUE(result) << remote_error_debug(result.error());
  EXPECT_EQ(result->topic_id, kTopic);
  EXPECT_EQ(result->conversation_id, kConversation);
  EXPECT_EQ(result->policy_revision, kPolicy);
  EXPECT_FALSE(result->grant_started_at);
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "GET /v1/topics/" + kTopic,
                           "GET /v1/topics/" + kTopic + "/agents/" + kAgent + "/reply-policy"}));
}

// Only the last target is compared: the grant request must come after the Topic and policy reads
// have passed.
TEST_F(TopicReadTest, OtherTopicAddsTheGrant) {
  const auto agent = client();
  const auto result = read(agent, topic_event_json(1, kOtherTopic, kOtherConversation));
  ASSERT_TRUE(result) << remote_error_debug(result.error());
  ASSERT_TRUE(result->grant_started_at);
  EXPECT_EQ(brackwen::json::format_rfc3339(*result->grant_started_at), "2026-01-01T00:00:00Z");
  EXPECT_EQ(targets().back(), "GET /v1/agent/connections/" + kAgent + "/topic-grants");
}

// Builds an answer that passes the checks, then applies the changes. A null in the changes removes
// the member, so a case can express an absent field as well as a different value.
std::string topic_body(json changes) {
  json topic = {{"id", kOtherTopic},
                {"conversation_id", kOtherConversation},
                {"participant", true},
                {"participation_state", "active"},
                {"participation_updated_at", "2026-06-01T00:00:00Z"},
                {"state", "open"},
                {"message_deletion_revision", 2}};
  topic.update(changes);
  // Erasing invalidates the current iterator, so the loop continues from the one erase returns and
  // steps forward by hand otherwise.
  for (auto it = topic.begin(); it != topic.end();) {
    it = it->is_null() ? topic.erase(it) : std::next(it);
  }
  return topic.dump();
}

// All items share one start instant; passing the same Topic twice yields the duplicate entry that
// event_grant must refuse.
std::string grants_body(std::vector<std::string> topics,
                        std::string started = "2026-01-01T00:00:00Z") {
  json items = json::array();
  for (const auto& topic : topics) items.push_back({{"topic_id", topic}, {"started_at", started}});
  return json{{"items", items}}.dump();
}

// Pads the number to 32 decimal digits, which also read as hex digits, so the id passes the format
// check. The buffer has one more place for the terminator.
std::string topic_n(int n) {
  char digits[33];
  std::snprintf(digits, sizeof digits, "%032d", n);
  return std::string("topic_") + digits;
}

// Each case replaces one answer of the three and leaves the other two as the fake service gives
// them, so the expected kind can be traced to a single check.
TEST_F(TopicReadTest, AnswersAndTheirKinds) {
  const std::string topic_path = "/v1/topics/" + kOtherTopic;
  const std::string policy_path = topic_path + "/agents/" + kAgent + "/reply-policy";
  const std::string grants_path = "/v1/agent/connections/" + kAgent + "/topic-grants";
  // Eight generated ids, 10 to 17, and the event's Topic make nine, one above kMaxTopicGrants.
  // With the event's Topic included, the count is the only reason to refuse the list.
  std::vector<std::string> nine;
  for (int i = 10; i < 18; ++i) nine.push_back(topic_n(i));
  nine.push_back(kOtherTopic);
  struct Case {
    const char* name;
    json fault;
    std::optional<Kind> expected;
  };
  // The first two cases pin the edge of the participation check: the same instant is accepted and
  // one nanosecond more is StaleGrant. The case of a non-participant also drops
  // participation_state, because "active" beside a false flag would be refused earlier as
  // inconsistent.
  const Case cases[] = {
      {"participation at the event's instant",
       json_reply_fault(topic_path, topic_body(json::object())), std::nullopt},
      {"participation a nanosecond later",
       json_reply_fault(topic_path, topic_body({{"participation_updated_at",
                                                 "2026-06-01T00:00:00.000000001Z"}})),
       Kind::StaleGrant},
      {"paused", json_reply_fault(topic_path, topic_body({{"state", "paused"}})),
       Kind::RouteUnavailable},
      {"open in capitals", json_reply_fault(topic_path, topic_body({{"state", "OPEN"}})),
       Kind::InvalidResponse},
      {"not a participant",
       json_reply_fault(topic_path,
                        topic_body({{"participant", false}, {"participation_state", nullptr}})),
       Kind::RouteUnavailable},
      {"active but not a participant",
       json_reply_fault(topic_path, topic_body({{"participant", false}})), Kind::InvalidResponse},
      {"no participation instant",
       json_reply_fault(topic_path, topic_body({{"participation_updated_at", nullptr}})),
       Kind::InvalidResponse},
      {"another conversation",
       json_reply_fault(topic_path, topic_body({{"conversation_id", kConversation}})),
       Kind::InvalidResponse},
      {"upper-case policy revision",
       json_reply_fault(policy_path,
                        R"({"configured":true,"revision":"0F0E0D0C-0B0A-4908-8706-050403020100"})"),
       Kind::InvalidResponse},
      {"unconfigured policy with a revision",
       json_reply_fault(policy_path, R"({"configured":false,"revision":")" + kPolicy + R"("})"),
       Kind::InvalidResponse},
      {"nine grants", json_reply_fault(grants_path, grants_body(nine)), Kind::InvalidResponse},
      {"own Topic among the grants",
       json_reply_fault(grants_path, grants_body({kTopic, kOtherTopic})), Kind::InvalidResponse},
      {"one Topic twice", json_reply_fault(grants_path, grants_body({kOtherTopic, kOtherTopic})),
       Kind::InvalidResponse},
      {"no grant for the event's Topic", json_reply_fault(grants_path, grants_body({topic_n(9)})),
       Kind::StaleGrant},
      {"grant newer than the event",
       json_reply_fault(grants_path, grants_body({kOtherTopic}, "2026-06-01T00:00:01Z")),
       Kind::StaleGrant},
  };
  const auto agent = client();
  for (const auto& c : cases) {
    fault(c.fault);
    const auto result = read(agent, topic_event_json(1, kOtherTopic, kOtherConversation));
    if (c.expected) {
      // A read that wrongly succeeds has no error to look at, so it is given a value that matches
      // none of the expected kinds and the comparison fails with the case's name.
      EXPECT_EQ(result ? static_cast<Kind>(255) : result.error().kind, *c.expected) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << remote_error_debug(result.error());
    }
    // A fault left in place would still apply to the next case; a Topic fault, for one, would hide
    // the policy and grant cases behind it. Failing to clear it therefore ends the test.
    ASSERT_TRUE(fake_.clear_faults());
  }
}

// An unconfigured policy without a revision is a consistent pair, so the read succeeds and simply
// leaves policy_revision empty.
TEST_F(TopicReadTest, UnconfiguredPolicyHasNoRevision) {
  ASSERT_TRUE(fake_.seed(agent_seed({{"policy_revision", ""}})));
  const auto agent = client();
  const auto result = read(agent, topic_event_json(1));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->policy_revision);
}

TEST_F(TopicReadTest, DmEventIsRefusedWithoutARequest) {
  const auto agent = client();
  // Starts from a Topic event and swaps the type and data, dropping topic_id, so that the event
  // carries no Topic for the reader to ask about.
  json dm = topic_event_json(1);
  dm["type"] = "dm.agent.message.created";
  dm.erase("topic_id");
  dm["data"] = {{"conversation_id", kConversation},
                {"message_id", "msg_" + std::string(32, 'a')},
                {"target_agent_id", kAgent}};
  const auto result = read(agent, dm);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::InvalidInput);
  // The empty log shows that the refusal comes before the first request and not from an answer.
  EXPECT_TRUE(logged().empty());
}

TEST_F(TopicReadTest, TheWholeReadHasOneDeadline) {
  const auto agent = client();
  // Time for the deadline stands still until the test advances it, so the test need not wait eight
  // real seconds.
  ManualClock clock;
  // The Topic answers late; each single request would still be in time.
  fault({{"path", "/v1/topics/" + kTopic}, {"method", "GET"}, {"delay_ms", 4000}});
  bool moved = false;
  const auto result = read(agent, topic_event_json(1), clock, [&] {
    // A pending wait shows that the deadline has been computed and its timer set. Advancing before
    // that would shift the starting point too, and the deadline would still lie ahead. The flag
    // keeps the clock from being moved again on later calls.
    if (!moved && clock.pending_waits() > 0) {
      moved = true;
      clock.advance(kTopicReadDeadline);
    }
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Transport);
}

}  // namespace
}  // namespace brackwen::worker::inbox::test
