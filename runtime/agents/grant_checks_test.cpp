#include "runtime/agents/grant_checks.h"

#include <gtest/gtest.h>

#include "runtime/agents/remote_human.h"

namespace brackwen::agents {
namespace {

json::Timestamp at(std::int64_t seconds) {
  return json::Timestamp{std::chrono::sys_seconds(std::chrono::seconds(seconds)), 0};
}

records::Grant grant(std::vector<std::string> scopes = {"topic.read", "message.send", "event.read",
                                                        "event.ack", "conversation.read"}) {
  records::Grant g;
  g.id = "agtc_1";
  g.topic_id = "topic_1";
  g.expires_at = at(100);
  g.scopes = std::move(scopes);
  return g;
}

std::string code_of(const Result<void, AgentsError>& result) {
  return result.ok() ? "ok" : result.error().code;
}

TEST(GrantChecks, ForAnAgentAndForEnrollment) {
  records::EnrollmentOptions options;
  options.topic_id = "topic_1";
  options.device_id = "dev_1";
  records::Grant revoked = grant();
  revoked.revoked_at = "2026-01-01T00:00:00Z";
  records::Grant open_ended = grant();
  open_ended.expires_at.reset();
  records::Grant with_device = grant();
  with_device.device = records::GrantDevice{"dev_1"};
  records::Grant other_device = grant();
  other_device.device = records::GrantDevice{"dev_2"};
  const struct {
    const char* what;
    records::Grant g;
    json::Timestamp now;
    bool device_required;
    const char* agent;
    const char* enrollment;
  } cases[] = {
      {"good", grant(), at(99), false, "ok", "ok"},
      {"at the expiry instant", grant(), at(100), false, "agent_grant_expired",
       "agent_grant_expired"},
      {"revoked first", revoked, at(200), false, "agent_grant_revoked", "agent_grant_revoked"},
      {"no expiry", open_ended, at(0), false, "agent_management_unconfirmed",
       "agent_management_unconfirmed"},
      {"six scopes",
       grant({"topic.read", "message.send", "event.read", "event.ack", "conversation.read",
              "topic.search"}),
       at(0), false, "ok", "agent_grant_mismatch"},
      {"a scope twice",
       grant({"topic.read", "topic.read", "event.read", "event.ack", "conversation.read"}), at(0),
       false, "ok", "agent_grant_mismatch"},
      {"device required, none", grant(), at(0), true, "ok", "agent_grant_mismatch"},
      {"device required, ours", with_device, at(0), true, "ok", "ok"},
      {"another device", other_device, at(0), false, "ok", "agent_grant_mismatch"},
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
    std::optional<std::int64_t> grant_expiry;
    std::int64_t now;
    const char* code;
    std::int64_t until;
  } cases[] = {
      {"session first", 50, 100, 10, "ok", 50},
      {"grant first", 150, 100, 10, "ok", 100},
      {"equal", 100, 100, 10, "ok", 100},
      {"session expired", 10, 100, 10, "session_changed", 0},
      {"grant without expiry", 50, std::nullopt, 10, "agent_management_unconfirmed", 0},
      {"grant expired", 50, 10, 10, "agent_grant_expired", 0},
  };
  for (const auto& c : cases) {
    records::Grant g = grant();
    g.expires_at.reset();
    if (c.grant_expiry) g.expires_at = at(*c.grant_expiry);
    auto until = publish_deadline(g, at(c.session), at(c.now));
    EXPECT_EQ(until.ok() ? "ok" : until.error().code, std::string(c.code)) << c.what;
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
    const std::string outcome = !found.ok() ? found.error().code : (*found ? "yes" : "no");
    EXPECT_EQ(outcome, m.outcome) << m.reply;
  }
}

TEST(GrantChecks, HarnessIsJudgedFirst) {
  const struct {
    const char* harness;
    bool read;
    bool full;
    const char* outcome;
  } cases[] = {
      {"", false, false, "read-only"},
      {"jcode", false, false, "read-only"},
      {"codex", false, true, "agent_harness_unsupported"},
      {"Jcode", false, false, "agent_harness_unsupported"},
      {"", true, true, "workspace_full_unsupported"},
      {"", true, false, "workspace_read_unsupported"},
  };
  for (const auto& c : cases) {
    auto access = workspace_access_for_harness(c.harness, c.read, c.full);
    EXPECT_EQ(access.ok() ? *access : access.error().code, c.outcome) << c.harness;
  }
}

TEST(ReplyActor, UnauthorizedBeforeTheActor) {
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
      {"human 200", reply(200, {{"x-brackwen-actor", "human"}}), "human", "ok"},
      {"any status with the actor", reply(500, {{"x-brackwen-actor", "human"}}), "human", "ok"},
      {"401 unauthorized without actor", reply(401, {{"x-brackwen-error-code", "unauthorized"}}),
       "human", "unauthorized"},
      {"401 for the agent", reply(401, {{"x-brackwen-error-code", "unauthorized"}}), "agent",
       "agent_management_unconfirmed"},
      {"401 with another code",
       reply(401, {{"x-brackwen-actor", "human"}, {"x-brackwen-error-code", "expired"}}), "human",
       "ok"},
      {"another actor", reply(200, {{"x-brackwen-actor", "agent"}}), "human",
       "agent_management_unconfirmed"},
      {"actor twice", reply(200, {{"x-brackwen-actor", "human"}, {"x-brackwen-actor", "human"}}),
       "human", "agent_management_unconfirmed"},
      {"no actor", reply(200, {}), "human", "agent_management_unconfirmed"},
      {"actor in capitals", reply(200, {{"x-brackwen-actor", "Human"}}), "human",
       "agent_management_unconfirmed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(check_reply_actor(c.reply, c.expected)), c.outcome) << c.what;
  }
}

}  // namespace
}  // namespace brackwen::agents
