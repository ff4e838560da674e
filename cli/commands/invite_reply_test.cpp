#include "cli/commands/invite_reply.h"

#include <gtest/gtest.h>

#include "build_config.h"

namespace brackwen::cli {
namespace {

const std::string kReplyTopic = "topic_0123456789abcdef0123456789abcdef";
const std::string kUser = "usr_0123456789abcdef0123456789abcdef";
const std::string kReplyConnection = "agtc_0123456789abcdef0123456789abcdef";
const std::string kCode = "tpc_" + std::string(64, 'a');
const std::string kCustomApi = "http://127.0.0.1:9";

Json pass_reply(std::string_view web_origin) {
  Json reply = Json::object();
  reply["id"] = "tpass_0123456789abcdef0123456789abcdef";
  reply["topic_id"] = kReplyTopic;
  reply["purpose"] = "human";
  reply["recipient_email"] = "a@b";
  reply["status"] = "available";
  reply["allow_join_request"] = false;
  reply["created_at"] = "2026-12-17T10:00:00.5Z";
  reply["expires_at"] = "2026-12-18T10:00:00.5Z";
  reply["url"] = std::string(web_origin) + "/invite?code=" + kCode;
  reply["code"] = kCode;
  return reply;
}

TEST(InviteReply, PassAnswersConfirmOnlyWhatWasAsked) {
  const OptionMap human = {{"kind", "human"}, {"email", " A@B "}};
  const OptionMap guest = {{"kind", "guest"}, {"guest-name", "G"}, {"expires-in-hours", "0"}};
  struct Case {
    std::string name;
    OptionMap options;
    std::string api_origin;
    std::function<void(Json&)> change;
    bool confirmed;
  };
  const auto guest_reply = [](Json& r) {
    r.erase("recipient_email");
    r["purpose"] = "guest";
    r["guest_name"] = "G";
    r["expires_at"] = nullptr;
    r["responder_user_id"] = kUser;
  };
  const std::vector<Case> cases = {
      {"as asked", human, kCustomApi, [](Json&) {}, true},
      {"localhost web origin", human, kCustomApi,
       [](Json& r) { r["url"] = "http://localhost:8080/invite?code=" + kCode; }, true},
      {"https web origin", human, kCustomApi,
       [](Json& r) { r["url"] = "https://web.example/invite?code=" + kCode; }, true},
      {"plain http elsewhere", human, kCustomApi,
       [](Json& r) { r["url"] = "http://web.example/invite?code=" + kCode; }, false},
      {"web origin with a path", human, kCustomApi,
       [](Json& r) { r["url"] = "https://web.example/x/invite?code=" + kCode; }, false},
      {"built-in origins", human, build::kDefaultApiOrigin,
       [](Json& r) { r["url"] = std::string(build::kDefaultWebOrigin) + "/invite?code=" + kCode; },
       true},
      {"another web origin under the built-in API", human, build::kDefaultApiOrigin,
       [](Json& r) { r["url"] = "https://web.example/invite?code=" + kCode; }, false},
      {"code differs from link", human, kCustomApi,
       [](Json& r) { r["code"] = "tpc_" + std::string(64, 'b'); }, false},
      {"short code", human, kCustomApi,
       [](Json& r) {
         const std::string code = "tpc_" + std::string(63, 'a');
         r["code"] = code;
         r["url"] = "http://127.0.0.1:9/invite?code=" + code;
       },
       false},
      {"recipient as typed", human, kCustomApi, [](Json& r) { r["recipient_email"] = " A@B "; },
       false},
      {"one second off", human, kCustomApi,
       [](Json& r) { r["expires_at"] = "2026-12-18T10:00:01.5Z"; }, false},
      {"offset instead of Z", human, kCustomApi,
       [](Json& r) { r["created_at"] = "2026-12-17T10:00:00.5+00:00"; }, false},
      {"join requests allowed", human, kCustomApi, [](Json& r) { r["allow_join_request"] = true; },
       false},
      {"not available", human, kCustomApi, [](Json& r) { r["status"] = "revoked"; }, false},
      {"unknown member", human, kCustomApi, [](Json& r) { r["note"] = "x"; }, false},
      {"responder on a human pass", human, kCustomApi,
       [](Json& r) { r["responder_user_id"] = kUser; }, false},
      {"other Topic", human, kCustomApi,
       [](Json& r) { r["topic_id"] = "topic_" + std::string(32, 'f'); }, false},
      {"upper-case pass id", human, kCustomApi,
       [](Json& r) { r["id"] = "tpass_0123456789ABCDEF0123456789ABCDEF"; }, false},
      {"guest", guest, kCustomApi, guest_reply, true},
      {"guest with an Agent responder", guest, kCustomApi,
       [&](Json& r) {
         guest_reply(r);
         r.erase("responder_user_id");
         r["responder_agent_id"] = kReplyConnection;
       },
       true},
      {"guest with two responders", guest, kCustomApi,
       [&](Json& r) {
         guest_reply(r);
         r["responder_agent_id"] = kReplyConnection;
       },
       false},
      {"guest without a responder", guest, kCustomApi,
       [&](Json& r) {
         guest_reply(r);
         r.erase("responder_user_id");
       },
       false},
      {"guest without expires_at", guest, kCustomApi,
       [&](Json& r) {
         guest_reply(r);
         r.erase("expires_at");
       },
       false},
  };
  for (const Case& c : cases) {
    Json reply = pass_reply("http://127.0.0.1:9");
    c.change(reply);
    auto finished = finish_topic_invite(reply, c.api_origin, kReplyTopic, c.options);
    EXPECT_EQ(finished.ok(), c.confirmed) << c.name;
    if (!finished) {
      EXPECT_EQ(finished.error().code, "request_unconfirmed") << c.name;
      continue;
    }
    // Never the recipient, the code or a responder; members in name order.
    const std::string printed = finished->dump();
    EXPECT_TRUE(printed.starts_with(R"({"allow_join_request":false,"created_at":)")) << printed;
    for (const char* hidden : {"recipient_email", "guest_name", "\"code\"", "responder_"}) {
      EXPECT_EQ(printed.find(hidden), std::string::npos) << c.name << " " << printed;
    }
  }
}

TEST(InviteReply, AgentLinkIsComposedOnTheBuiltInWebOrigin) {
  const OptionMap options = {{"kind", "agent-link"}};
  const std::string code = "tinv_0123456789abcdef0123456789abcdef";
  const Json reply = {{"code", code}, {"expires_at", "2026-12-18T10:00:00Z"}};
  auto finished = finish_topic_invite(reply, build::kDefaultApiOrigin, kReplyTopic, options);
  ASSERT_TRUE(finished.ok());
  EXPECT_EQ(finished->dump(), R"({"expires_at":"2026-12-18T10:00:00Z","kind":"agent-link",)"
                              R"("topic_id":")" +
                                  kReplyTopic + R"(","url":")" + build::kDefaultWebOrigin +
                                  "/invite/agent/" + kReplyTopic + "/" + code + R"("})");

  Json third = reply;
  third["url"] = "x";
  Json no_expiry = reply;
  no_expiry.erase("expires_at");
  Json upper = reply;
  upper["code"] = "tinv_0123456789ABCDEF0123456789ABCDEF";
  for (const Json& refused : {third, no_expiry, upper}) {
    EXPECT_FALSE(finish_topic_invite(refused, build::kDefaultApiOrigin, kReplyTopic, options).ok())
        << refused.dump();
  }
  EXPECT_FALSE(finish_topic_invite(reply, kCustomApi, kReplyTopic, options).ok());
}

TEST(InviteReply, ErrorsTakeTheInvitationsWording) {
  struct Case {
    std::uint8_t exit_status;
    std::uint16_t http_status;
    std::string code;
    std::string mapped_code;
    std::uint8_t mapped_exit;
    bool key_hint;
  };
  const std::vector<Case> cases = {
      {1, 406, "format_requires_json", "format_requires_json", 1, false},
      {1, 0, "invalid_response", "request_unconfirmed", 7, true},
      {2, 400, "invalid_expires_in_hours", "invalid_expires_in_hours", 2, false},
      {2, 422, "invalid_request", "invalid_topic_pass", 2, false},
      {3, 401, "anything", "unauthorized", 3, false},
      {3, 0, "session_changed", "unauthorized", 3, false},
      {4, 403, "actor_mismatch", "actor_mismatch", 4, false},
      {4, 403, "forbidden", "forbidden", 4, false},
      {5, 404, "not_found", "not_found", 5, false},
      {6, 409, "topic_pass_already_created", "topic_pass_already_created", 6, false},
      {6, 409, "topic_agent_invitation_already_created", "topic_agent_invitation_already_created",
       6, false},
      {6, 409, "idempotency_conflict", "idempotency_conflict", 6, false},
      {6, 409, "topic_not_open", "topic_not_open", 6, false},
      {6, 409, "topic_pass_target_unavailable", "topic_pass_target_unavailable", 6, false},
      {6, 412, "idempotency_conflict", "invite_conflict", 6, false},
      {6, 409, "other", "invite_conflict", 6, false},
      {7, 503, "topic_pass_mail_unavailable", "topic_pass_mail_unavailable", 7, false},
      {7, 502, "bad_gateway", "request_unconfirmed", 7, true},
      {7, 429, "rate_limited", "request_unconfirmed", 7, true},
      {7, 0, "request_unconfirmed", "request_unconfirmed", 7, true},
      {8, 403, "approval_required", "request_unconfirmed", 7, true},
  };
  for (const Case& c : cases) {
    CliError error = new_cli_error(c.exit_status, c.code, "The service's own words.");
    error.http_status = c.http_status;
    error.ensure_details().request_id = "req_1";
    const CliError mapped = map_invite_error(error, std::string("invite-key"));
    EXPECT_EQ(mapped.code, c.mapped_code) << c.code;
    EXPECT_EQ(mapped.exit_status, c.mapped_exit) << c.code;
    EXPECT_NE(mapped.message, error.message) << c.code;
    const bool hint = mapped.details && mapped.details->idempotency_key;
    EXPECT_EQ(hint, c.key_hint) << c.code;
    EXPECT_FALSE(mapped.details && mapped.details->request_id) << c.code;
  }
  EXPECT_EQ(map_invite_error(new_cli_error(7, "network_error", "x"), std::nullopt).details,
            std::nullopt);
}

}  // namespace
}  // namespace brackwen::cli
