/*
 * Runs the grant, subscription, mention, harness and reply-actor checks over tables of cases.
 * Results are flattened to text, a success word or value or else the error's code name, so one
 * expected column covers both outcomes; the subscription table compares a bool instead. grant()
 * supplies a grant that passes, at() supplies small instants around its expiry of 100, and the
 * rows alter one or the other to reach each refusal.
 */
#include "runtime/agents/grant_checks.h"

#include <gtest/gtest.h>

#include "runtime/agents/remote_human.h"

namespace brackwen::agents {
namespace {

// Counts from the Unix epoch with the second field left at zero, so the tables can use whole
// numbers of seconds.
json::Timestamp at(std::int64_t seconds) {
  return json::Timestamp{std::chrono::sys_seconds(std::chrono::seconds(seconds)), 0};
}

// The default scopes are in another order than kEnrollmentScopes, so each pass of the enrollment
// check also shows that order does not matter.
records::Grant grant(std::vector<std::string> scopes = {"topic.read", "message.send", "event.read",
                                                        "event.ack", "conversation.read"}) {
  records::Grant g;
  g.id = "agtc_1";
  g.topic_id = "topic_1";
  g.expires_at = at(100);
  g.scopes = std::move(scopes);
  return g;
}

// Reads the error only after ok() is false, and returns a std::string so that comparing with a
// table's char pointer compares text and not addresses.
std::string code_of(const Result<void, AgentsError>& result) {
  return result.ok() ? "ok" : std::string(agents_error_code_name(result.error().code));
}

TEST(GrantChecks, ForAnAgentAndForEnrollment) {
  records::EnrollmentOptions options;
  options.topic_id = "topic_1";
  options.device_id = "dev_1";
  records::Grant revoked = grant();
  // The checks look only at whether this is set, so the date itself has no effect on the outcome.
  revoked.revoked_at = "2026-01-01T00:00:00Z";
  records::Grant open_ended = grant();
  open_ended.expires_at.reset();
  records::Grant with_device = grant();
  with_device.device = records::GrantDevice{"dev_1"};
  records::Grant other_device = grant();
  other_device.device = records::GrantDevice{"dev_2"};
  // Each row sends one grant through both checks. The two expected columns part where the scopes
  // or the device are wrong, since only the enrollment check looks at those.
  const struct {
    const char* what;
    records::Grant g;
    // The revoked row uses 200, past the expiry of 100, to show that revocation is reported ahead
    // of expiry.
    json::Timestamp now;
    // Passed to the enrollment check alone. The row with another device leaves it false, because a
    // device that is present must match either way.
    bool device_required;
    const char* agent;
    const char* enrollment;
  } cases[] = {
      {.what = "good",
       .g = grant(),
       .now = at(99),
       .device_required = false,
       .agent = "ok",
       .enrollment = "ok"},
      {.what = "at the expiry instant",
       .g = grant(),
       .now = at(100),
       .device_required = false,
       .agent = "agent_grant_expired",
       .enrollment = "agent_grant_expired"},
      {.what = "revoked first",
       .g = revoked,
       .now = at(200),
       .device_required = false,
       .agent = "agent_grant_revoked",
       .enrollment = "agent_grant_revoked"},
      {.what = "no expiry",
       .g = open_ended,
       .now = at(0),
       .device_required = false,
       .agent = "agent_management_unconfirmed",
       .enrollment = "agent_management_unconfirmed"},
      {.what = "six scopes",
       .g = grant({"topic.read", "message.send", "event.read", "event.ack", "conversation.read",
                   "topic.search"}),
       .now = at(0),
       .device_required = false,
       .agent = "ok",
       .enrollment = "agent_grant_mismatch"},
      {.what = "a scope twice",
       .g = grant({"topic.read", "topic.read", "event.read", "event.ack", "conversation.read"}),
       .now = at(0),
       .device_required = false,
       .agent = "ok",
       .enrollment = "agent_grant_mismatch"},
      {.what = "device required, none",
       .g = grant(),
       .now = at(0),
       .device_required = true,
       .agent = "ok",
       .enrollment = "agent_grant_mismatch"},
      {.what = "device required, ours",
       .g = with_device,
       .now = at(0),
       .device_required = true,
       .agent = "ok",
       .enrollment = "ok"},
      {.what = "another device",
       .g = other_device,
       .now = at(0),
       .device_required = false,
       .agent = "ok",
       .enrollment = "agent_grant_mismatch"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(check_grant_for_agent(c.g, c.now)), c.agent) << c.what;
    EXPECT_EQ(code_of(check_grant_for_enrollment(c.g, options, c.device_required, c.now)),
              c.enrollment)
        << c.what;
  }
}

TEST(GrantChecks, PublishDeadlineIsTheEarlierExpiry) {
  const struct {
    const char* what;
    std::int64_t session;
    // Empty means a grant with no expiry, which is refused and not treated as unlimited.
    std::optional<std::int64_t> grant_expiry;
    std::int64_t now;
    const char* code;
    // Read only in rows that expect success; the zero in the others is a filler.
    std::int64_t until;
  } cases[] = {
      {.what = "session first",
       .session = 50,
       .grant_expiry = 100,
       .now = 10,
       .code = "ok",
       .until = 50},
      {.what = "grant first",
       .session = 150,
       .grant_expiry = 100,
       .now = 10,
       .code = "ok",
       .until = 100},
      {.what = "equal", .session = 100, .grant_expiry = 100, .now = 10, .code = "ok", .until = 100},
      {.what = "session expired",
       .session = 10,
       .grant_expiry = 100,
       .now = 10,
       .code = "session_changed",
       .until = 0},
      {.what = "grant without expiry",
       .session = 50,
       .grant_expiry = std::nullopt,
       .now = 10,
       .code = "agent_management_unconfirmed",
       .until = 0},
      {.what = "grant expired",
       .session = 50,
       .grant_expiry = 10,
       .now = 10,
       .code = "agent_grant_expired",
       .until = 0},
  };
  for (const auto& c : cases) {
    records::Grant g = grant();
    // grant() sets an expiry of 100, which has to go or the row without one would test a grant
    // that has it.
    g.expires_at.reset();
    if (c.grant_expiry) g.expires_at = at(*c.grant_expiry);
    auto until = publish_deadline(g, at(c.session), at(c.now));
    EXPECT_EQ(until.ok() ? "ok" : std::string(agents_error_code_name(until.error().code)),
              std::string(c.code))
        << c.what;
    // EXPECT_EQ lets the test run on after a failure, so the value is read only when there is one.
    if (until.ok()) {
      EXPECT_EQ(*until, at(c.until)) << c.what;
    }
  }
}

TEST(GrantChecks, SubscriptionsAndMentions) {
  const std::string topic(kTopicMessageCreated);
  const std::string dm(kDmMessageCreated);
  const struct {
    std::vector<std::string> types;
    std::string webhook;
    // The webhook row has types that would be accepted alone, so its refusal comes from the URL.
    // The row with the topic event twice has the right count but not the right pair.
    bool covered;
  } cases[] = {
      {{topic}, "", true},
      {{dm, topic}, "", true},
      {{topic, dm}, "https://hook.example", false},
      {{topic, topic}, "", false},
      {{dm}, "", false},
      {{topic, dm, "x"}, "", false},
      {{}, "", false},
  };
  for (const auto& c : cases) {
    records::InboxSubscription subscription{c.types, c.webhook};
    EXPECT_EQ(subscription_covers_agent_events(subscription), c.covered) << c.types.size();
  }
  EXPECT_FALSE(subscription_matches_agent_events(std::nullopt));

  const std::string id = "agtc_1";
  const struct {
    const char* reply;
    // A parsed reply gives yes or no, even when `items` is missing; text that is not JSON gives
    // the error's name.
    const char* outcome;
  } mentions[] = {
      {R"({"items":[{"id":"agtc_1","type":"agent"}]})", "yes"},
      {R"({"items":[{"id":"agtc_1","type":"user"}]})", "no"},
      {R"({"items":[]})", "no"},
      {R"({"other":1})", "no"},
      {"not json", "agent_management_unconfirmed"},
  };
  for (const auto& m : mentions) {
    auto found = mentions_include_agent(m.reply, id);
    const std::string outcome = !found.ok()
                                    ? std::string(agents_error_code_name(found.error().code))
                                    : (*found ? "yes" : "no");
    EXPECT_EQ(outcome, m.outcome) << m.reply;
  }
}

// The codex row also asks for full access, yet expects the harness error. "Jcode" is refused
// because the comparison is case-sensitive, and an empty harness passes as jcode does.
TEST(GrantChecks, HarnessIsJudgedFirst) {
  const struct {
    const char* harness;
    bool read;
    bool full;
    const char* outcome;
  } cases[] = {
      {.harness = "", .read = false, .full = false, .outcome = "read-only"},
      {.harness = "jcode", .read = false, .full = false, .outcome = "read-only"},
      {.harness = "codex", .read = false, .full = true, .outcome = "agent_harness_unsupported"},
      {.harness = "Jcode", .read = false, .full = false, .outcome = "agent_harness_unsupported"},
      {.harness = "", .read = true, .full = true, .outcome = "workspace_full_unsupported"},
      {.harness = "", .read = true, .full = false, .outcome = "workspace_read_unsupported"},
  };
  for (const auto& c : cases) {
    auto access = workspace_access_for_harness(c.harness, c.read, c.full);
    EXPECT_EQ(access.ok() ? *access : std::string(agents_error_code_name(access.error().code)),
              c.outcome)
        << c.harness;
  }
}

// The rows expect the actor header to appear once and match in case, whatever the status: 500 with
// the right actor is ok, and the same value sent twice is not. The exception is a 401 coded
// unauthorized without an actor, which is reported as unauthorized when a human is expected but as
// unconfirmed when an agent is.
TEST(ReplyActor, UnauthorizedBeforeTheActor) {
  // Headers go in as pairs, so that a row can repeat a name.
  auto reply = [](int status, net::HttpHeaders headers) {
    net::HttpResponse r;
    r.status = status;
    r.headers = std::move(headers);
    return r;
  };
  const struct {
    const char* what;
    net::HttpResponse reply;
    const char* expected;
    const char* outcome;
  } cases[] = {
      {.what = "human 200",
       .reply = reply(200, {{"x-brackwen-actor", "human"}}),
       .expected = "human",
       .outcome = "ok"},
      {.what = "any status with the actor",
       .reply = reply(500, {{"x-brackwen-actor", "human"}}),
       .expected = "human",
       .outcome = "ok"},
      {.what = "401 unauthorized without actor",
       .reply = reply(401, {{"x-brackwen-error-code", "unauthorized"}}),
       .expected = "human",
       .outcome = "unauthorized"},
      {.what = "401 for the agent",
       .reply = reply(401, {{"x-brackwen-error-code", "unauthorized"}}),
       .expected = "agent",
       .outcome = "agent_management_unconfirmed"},
      {.what = "401 with another code",
       .reply = reply(401, {{"x-brackwen-actor", "human"}, {"x-brackwen-error-code", "expired"}}),
       .expected = "human",
       .outcome = "ok"},
      {.what = "another actor",
       .reply = reply(200, {{"x-brackwen-actor", "agent"}}),
       .expected = "human",
       .outcome = "agent_management_unconfirmed"},
      {.what = "actor twice",
       .reply = reply(200, {{"x-brackwen-actor", "human"}, {"x-brackwen-actor", "human"}}),
       .expected = "human",
       .outcome = "agent_management_unconfirmed"},
      {.what = "no actor",
       .reply = reply(200, {}),
       .expected = "human",
       .outcome = "agent_management_unconfirmed"},
      {.what = "actor in capitals",
       .reply = reply(200, {{"x-brackwen-actor", "Human"}}),
       .expected = "human",
       .outcome = "agent_management_unconfirmed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(check_reply_actor(c.reply, c.expected)), c.outcome) << c.what;
  }
}

}  // namespace
}  // namespace brackwen::agents
