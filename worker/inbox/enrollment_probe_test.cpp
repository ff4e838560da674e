// The enrollment probe against the fake service: each remote outcome and the
// management failure it becomes.
#include "worker/inbox/enrollment_probe.h"

#include "worker/inbox/inbox_test_support.h"

namespace brackwen::worker::inbox::test {
namespace {

using Code = ipc::ManageErrorCode;

class EnrollmentProbeTest : public FakeRemoteTest {
 protected:
  ProbeRequest request(bool adding = true, bool reuse = true) {
    return {fake_.origin(), kToken, kOwner, kAgent, kTopic, adding, reuse};
  }
};

TEST_F(EnrollmentProbeTest, OutcomesAndTheirFailures) {
  const std::string topic_path = "/v1/topics/" + kTopic;
  const std::optional<ProbeFailure> ok;
  const ProbeFailure unavailable{};
  struct Case {
    const char* name;
    json fault;
    std::optional<ProbeFailure> expected;
  };
  const Case cases[] = {
      {"all well", json::object(), ok},
      {"credential of another connection",
       json_reply_fault("/v1/agent/status", json{{"actor",
                                                  {{"type", "agent"},
                                                   {"id", "agtc_" + std::string(32, '9')},
                                                   {"topic_id", kTopic},
                                                   {"scopes", kScopes}}}}
                                                .dump()),
       ProbeFailure{Code::kGrantMismatch}},
      {"credential refused",
       {{"path", "/v1/agent/status"}, {"action", "status"}, {"status", 401}},
       ProbeFailure{Code::kAuthorizationDenied}},
      {"Topic paused",
       json_reply_fault(topic_path,
                        json{{"id", kTopic}, {"participant", true}, {"state", "paused"}}.dump()),
       ProbeFailure{Code::kTopicNotOpen}},
      {"not a participant",
       json_reply_fault(topic_path,
                        json{{"id", kTopic}, {"participant", false}, {"state", "open"}}.dump()),
       ProbeFailure{Code::kTopicNotOpen}},
      {"Topic answers as another",
       json_reply_fault(topic_path,
                        json{{"id", kOtherTopic}, {"participant", true}, {"state", "open"}}.dump()),
       unavailable},
      {"malformed Topic", json_reply_fault(topic_path, "[]"), unavailable},
      {"webhook configured",
       json_reply_fault("/v1/agent/events/status", json{{"subscribed", true},
                                                        {"types", {"topic.message.created"}},
                                                        {"checkpoint", "x"},
                                                        {"checkpoint_sequence", 0},
                                                        {"expired_through", 0},
                                                        {"webhook_configured", true}}
                                                       .dump()),
       ProbeFailure{Code::kSubscriptionConflict}},
  };
  for (const auto& c : cases) {
    if (!c.fault.empty()) fault(c.fault);
    EXPECT_EQ(run_enrollment_probe(request()), c.expected) << c.name;
    ASSERT_TRUE(fake_.clear_faults());
  }
}

TEST_F(EnrollmentProbeTest, InboxAskedOnlyForAReusingAdd) {
  const std::string status = "GET /v1/agent/events/status";
  for (const auto& [adding, reuse, asked] :
       {std::tuple{true, true, true}, {true, false, false}, {false, true, false}}) {
    ASSERT_TRUE(fake_.clear_log());
    EXPECT_EQ(run_enrollment_probe(request(adding, reuse)), std::nullopt);
    const auto seen = targets();
    EXPECT_EQ(std::find(seen.begin(), seen.end(), status) != seen.end(), asked);
  }
}

TEST_F(EnrollmentProbeTest, RefusedInputsAreUnavailableWithoutARequest) {
  ProbeRequest bad = request();
  bad.credential = "not a credential";
  EXPECT_EQ(run_enrollment_probe(bad), ProbeFailure{});
  EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace brackwen::worker::inbox::test
