// The enrollment probe against the fake service: each remote outcome and the
// management failure it becomes.
#include "worker/inbox/enrollment_probe.h"

#include "testing/worker/inbox_test_support.h"

namespace brackwen::worker::inbox::test {
namespace {

using Code = ipc::ManageErrorCode;

// By default the request is a reusing add, the combination that makes the probe go through all its
// checks, so a fault in any of the three replies can show.
class EnrollmentProbeTest : public FakeRemoteTest {
 protected:
  EnrollmentProbeRequest request(bool adding = true, bool reuse = true) {
    return {fake_.origin(), kToken, kOwner, kAgent, kTopic, adding, reuse};
  }
};

// Each row replaces at most one reply, so the failure can be traced to one check. The rows with a
// foreign identifier belong together: a wrong connection in the status reply is a grant mismatch,
// while a wrong Topic identifier in the Topic reply is only unavailable.
TEST_F(EnrollmentProbeTest, OutcomesAndTheirFailures) {
  const std::string topic_path = "/v1/topics/" + kTopic;
  const std::optional<ManageFailure> ok;
  const ManageFailure unavailable = ManageFailure::unavailable();
  struct Case {
    const char* name;
    // An empty object means that no fault is installed and the fake service gives its usual
    // answers.
    json fault;
    // No value means that the probe must succeed.
    std::optional<ManageFailure> expected;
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
       ManageFailure::of(Code::kGrantMismatch)},
      {"credential refused",
       {{"path", "/v1/agent/status"}, {"action", "status"}, {"status", 401}},
       ManageFailure::of(Code::kAuthorizationDenied)},
      {"Topic paused",
       json_reply_fault(topic_path,
                        json{{"id", kTopic}, {"participant", true}, {"state", "paused"}}.dump()),
       ManageFailure::of(Code::kTopicNotOpen)},
      {"not a participant",
       json_reply_fault(topic_path,
                        json{{"id", kTopic}, {"participant", false}, {"state", "open"}}.dump()),
       ManageFailure::of(Code::kTopicNotOpen)},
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
       ManageFailure::of(Code::kSubscriptionConflict)},
  };
  for (const auto& c : cases) {
    if (!c.fault.empty()) fault(c.fault);
    const auto outcome = run_enrollment_probe(request());
    if (c.expected) {
      // This must be an ASSERT, since the next line reads the error, which a successful outcome
      // does not have.
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(outcome) << c.name;
    }
    // Faults stay in the fake service until cleared, so without this a row would also meet the
    // fault of the row before it.
    ASSERT_TRUE(fake_.clear_faults());
  }
}

TEST_F(EnrollmentProbeTest, InboxAskedOnlyForAReusingAdd) {
  const std::string status = "GET /v1/agent/events/status";
  // The last member of each row says whether the inbox status is expected to be requested, which
  // is the case just when adding and reuse are both true.
  for (const auto& [adding, reuse, asked] :
       {std::tuple{true, true, true}, {true, false, false}, {false, true, false}}) {
    // The log is emptied for each row, so a request made by an earlier row cannot count for this
    // one.
    ASSERT_TRUE(fake_.clear_log());
    EXPECT_TRUE(run_enrollment_probe(request(adding, reuse)));
    const auto seen = targets();
    EXPECT_EQ(std::find(seen.begin(), seen.end(), status) != seen.end(), asked);
  }
}

TEST_F(EnrollmentProbeTest, RefusedInputsAreUnavailableWithoutARequest) {
  EnrollmentProbeRequest bad = request();
  // The spaces are not credential characters, so the client is never built. The InvalidInput this
  // gives has no case of its own in map_failure and becomes unavailable.
  bad.credential = "not a credential";
  const auto outcome = run_enrollment_probe(bad);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), ManageFailure::unavailable());
  // The empty log shows that the refusal came before any request was sent.
  EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace brackwen::worker::inbox::test
