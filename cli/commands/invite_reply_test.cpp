/*
 * Tests the handling of invitation answers and errors without sending anything. The pass test
 * starts each case from one good answer, changes a detail and expects the answer to be confirmed
 * or refused; the Agent link test checks the composed link and a few refusals. The last test runs
 * errors through map_invite_error and checks code, exit status and which details survive. The
 * shared constants are well-formed ids, so a case fails only for the detail it changes.
 */
#include "cli/commands/invite_reply.h"

#include <gtest/gtest.h>

#include "build_config.h"

namespace brackwen::cli {
namespace {

const std::string kReplyTopic = "topic_0123456789abcdef0123456789abcdef";
const std::string kUser = "usr_0123456789abcdef0123456789abcdef";
const std::string kReplyConnection = "agtc_0123456789abcdef0123456789abcdef";
// The shortest and longest code accepted are the same: the prefix and exactly 64 lower-case
// hexadecimal digits.
const std::string kCode = "tpc_" + std::string(64, 'a');
// Stands for any API origin other than the built-in one, which lets the web origin vary within the
// custom rules.
const std::string kCustomApi = "http://127.0.0.1:9";

// A complete answer for a human pass that matches the human options below. It includes the
// recipient and the code, which finishing must remove, and takes the web origin as an argument
// because the link depends on it.
Json pass_reply(std::string_view web_origin) {
  Json reply = Json::object();
  reply["id"] = "tpass_0123456789abcdef0123456789abcdef";
  reply["topic_id"] = kReplyTopic;
  reply["purpose"] = "human";
  reply["recipient_email"] = "a@b";
  reply["status"] = "available";
  reply["allow_join_request"] = false;
  // The half second shows that fractions are accepted as long as both times carry the same one.
  reply["created_at"] = "2026-12-17T10:00:00.5Z";
  reply["expires_at"] = "2026-12-18T10:00:00.5Z";
  reply["url"] = std::string(web_origin) + "/invite?code=" + kCode;
  reply["code"] = kCode;
  return reply;
}

TEST(InviteReply, PassAnswersConfirmOnlyWhatWasAsked) {
  // The address has spaces and capitals on purpose: the answer's "a@b" must match its normalised
  // form. No expiry is given, and the answer 24 hours apart is confirmed, so that is the default
  // in force.
  const OptionMap human = {{"kind", "human"}, {"email", " A@B "}};
  // Zero hours asks for a pass that does not expire, so the matching answer needs a null
  // expires_at.
  const OptionMap guest = {{"kind", "guest"}, {"guest-name", "G"}, {"expires-in-hours", "0"}};
  struct Case {
    std::string name;
    OptionMap options;
    std::string api_origin;
    // Edits the good answer in place before it is finished; an empty body leaves it as it is.
    std::function<void(Json&)> change;
    bool confirmed;
  };
  // Turns the human answer into a valid guest one with a user as responder. The guest cases below
  // call it first and then make their own change, so each differs from a valid guest answer in one
  // respect.
  const auto guest_reply = [](Json& r) {
    r.erase("recipient_email");
    r["purpose"] = "guest";
    r["guest_name"] = "G";
    r["expires_at"] = nullptr;
    r["responder_user_id"] = kUser;
  };
  // The cases cover the web origin, the code, the recipient, the times, the fixed values,
  // unexpected members and ids, and then the responders of a guest pass. "recipient as typed" is
  // refused because the comparison uses the normalised address, and "offset instead of Z" is
  // refused although it names the same moment.
  const std::vector<Case> cases = {
      {.name = "as asked",
       .options = human,
       .api_origin = kCustomApi,
       .change = [](Json&) {},
       .confirmed = true},
      {.name = "localhost web origin",
       .options = human,
       .api_origin = kCustomApi,
       .change = [](Json& r) { r["url"] = "http://localhost:8080/invite?code=" + kCode; },
       .confirmed = true},
      {.name = "https web origin",
       .options = human,
       .api_origin = kCustomApi,
       .change = [](Json& r) { r["url"] = "https://web.example/invite?code=" + kCode; },
       .confirmed = true},
      {.name = "plain http elsewhere",
       .options = human,
       .api_origin = kCustomApi,
       .change = [](Json& r) { r["url"] = "http://web.example/invite?code=" + kCode; },
       .confirmed = false},
      {.name = "web origin with a path",
       .options = human,
       .api_origin = kCustomApi,
       .change = [](Json& r) { r["url"] = "https://web.example/x/invite?code=" + kCode; },
       .confirmed = false},
      {.name = "built-in origins",
       .options = human,
       .api_origin = build::kDefaultApiOrigin,
       .change =
           [](Json& r) {
             // Under the built-in API origin this is the one web origin that is accepted; the next
             // case shows that another https origin is not.
             r["url"] = std::string(build::kDefaultWebOrigin) + "/invite?code=" + kCode;
           },
       .confirmed = true},
      {.name = "another web origin under the built-in API",
       .options = human,
       .api_origin = build::kDefaultApiOrigin,
       .change = [](Json& r) { r["url"] = "https://web.example/invite?code=" + kCode; },
       .confirmed = false},
      {.name = "code differs from link",
       .options = human,
       .api_origin = kCustomApi,
       .change = [](Json& r) { r["code"] = "tpc_" + std::string(64, 'b'); },
       .confirmed = false},
      {.name = "short code",
       .options = human,
       .api_origin = kCustomApi,
       .change =
           [](Json& r) {
             // Code and link agree here, so only the length is wrong: 63 digits instead of 64.
             const std::string code = "tpc_" + std::string(63, 'a');
             r["code"] = code;
             r["url"] = "http://127.0.0.1:9/invite?code=" + code;
           },
       .confirmed = false},
      {.name = "recipient as typed",
       .options = human,
       .api_origin = kCustomApi,
       .change = [](Json& r) { r["recipient_email"] = " A@B "; },
       .confirmed = false},
      {.name = "one second off",
       .options = human,
       .api_origin = kCustomApi,
       .change = [](Json& r) { r["expires_at"] = "2026-12-18T10:00:01.5Z"; },
       .confirmed = false},
      {.name = "offset instead of Z",
       .options = human,
       .api_origin = kCustomApi,
       .change = [](Json& r) { r["created_at"] = "2026-12-17T10:00:00.5+00:00"; },
       .confirmed = false},
      {.name = "join requests allowed",
       .options = human,
       .api_origin = kCustomApi,
       .change = [](Json& r) { r["allow_join_request"] = true; },
       .confirmed = false},
      {.name = "not available",
       .options = human,
       .api_origin = kCustomApi,
       .change = [](Json& r) { r["status"] = "revoked"; },
       .confirmed = false},
      {.name = "unknown member",
       .options = human,
       .api_origin = kCustomApi,
       .change = [](Json& r) { r["note"] = "x"; },
       .confirmed = false},
      {.name = "responder on a human pass",
       .options = human,
       .api_origin = kCustomApi,
       .change = [](Json& r) { r["responder_user_id"] = kUser; },
       .confirmed = false},
      {.name = "other Topic",
       .options = human,
       .api_origin = kCustomApi,
       .change = [](Json& r) { r["topic_id"] = "topic_" + std::string(32, 'f'); },
       .confirmed = false},
      {.name = "upper-case pass id",
       .options = human,
       .api_origin = kCustomApi,
       .change = [](Json& r) { r["id"] = "tpass_0123456789ABCDEF0123456789ABCDEF"; },
       .confirmed = false},
      {.name = "guest",
       .options = guest,
       .api_origin = kCustomApi,
       .change = guest_reply,
       .confirmed = true},
      {.name = "guest with an Agent responder",
       .options = guest,
       .api_origin = kCustomApi,
       .change =
           [&](Json& r) {
             guest_reply(r);
             r.erase("responder_user_id");
             // Replaces the user by an Agent connection, since either kind may stand for the guest
             // but not both.
             r["responder_agent_id"] = kReplyConnection;
           },
       .confirmed = true},
      {.name = "guest with two responders",
       .options = guest,
       .api_origin = kCustomApi,
       .change =
           [&](Json& r) {
             guest_reply(r);
             // The user from guest_reply is still there, so both responder members are present and
             // the exactly-one rule fails.
             r["responder_agent_id"] = kReplyConnection;
           },
       .confirmed = false},
      {.name = "guest without a responder",
       .options = guest,
       .api_origin = kCustomApi,
       .change =
           [&](Json& r) {
             guest_reply(r);
             // With neither responder member present the two presence tests are equal again, which
             // is refused like having both.
             r.erase("responder_user_id");
           },
       .confirmed = false},
      {.name = "guest without expires_at",
       .options = guest,
       .api_origin = kCustomApi,
       .change =
           [&](Json& r) {
             guest_reply(r);
             // A missing expiry is not taken for "no expiry"; guest_reply's explicit null is what
             // confirms zero hours.
             r.erase("expires_at");
           },
       .confirmed = false},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh answer, so no change leaks into the next one.
    Json reply = pass_reply("http://127.0.0.1:9");
    c.change(reply);
    auto finished = finish_topic_invite(reply, c.api_origin, kReplyTopic, c.options);
    EXPECT_EQ(finished.ok(), c.confirmed) << c.name;
    if (!finished) {
      // Every refusal in the table must look the same to the user, whichever check it failed.
      EXPECT_EQ(finished.error().code, "request_unconfirmed") << c.name;
      continue;
    }
    // Never the recipient, the code or a responder; members in name order.
    const std::string printed = finished->dump();
    // pass_reply adds the id first, so finding allow_join_request at the front shows that the
    // members were sorted.
    EXPECT_TRUE(printed.starts_with(R"({"allow_join_request":false,"created_at":)")) << printed;
    // The code is searched with its quotes, because the link rightly contains "code=" as a query
    // parameter. The prefix "responder_" covers the user and the Agent member at once.
    for (const char* hidden : {"recipient_email", "guest_name", "\"code\"", "responder_"}) {
      EXPECT_EQ(printed.find(hidden), std::string::npos) << c.name << " " << printed;
    }
  }
}

TEST(InviteReply, AgentLinkIsComposedOnTheBuiltInWebOrigin) {
  // This kind has no recipient, which sends the answer down the Agent link path.
  const OptionMap options = {{"kind", "agent-link"}};
  const std::string code = "tinv_0123456789abcdef0123456789abcdef";
  // A list of pairs that each start with a string becomes a JSON object, here with exactly the two
  // members that are allowed.
  const Json reply = {{"code", code}, {"expires_at", "2026-12-18T10:00:00Z"}};
  auto finished = finish_topic_invite(reply, build::kDefaultApiOrigin, kReplyTopic, options);
  ASSERT_TRUE(finished.ok());
  // The topic in both the record and the link is the one passed in, since the answer has none.
  EXPECT_EQ(finished->dump(), R"({"expires_at":"2026-12-18T10:00:00Z","kind":"agent-link",)"
                              R"("topic_id":")" +
                                  kReplyTopic + R"(","url":")" + build::kDefaultWebOrigin +
                                  "/invite/agent/" + kReplyTopic + "/" + code + R"("})");

  // Three refusals follow: a third member, a missing expiry, and a code with upper-case digits.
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
  // The same answer that succeeded above is refused under a custom API origin, because the link
  // would be put on the built-in web origin.
  EXPECT_FALSE(finish_topic_invite(reply, kCustomApi, kReplyTopic, options).ok());
}

TEST(InviteReply, ErrorsTakeTheInvitationsWording) {
  // The first three members describe the incoming error, the other three the expected result;
  // key_hint tells whether the retry key must be attached.
  struct Case {
    std::uint8_t exit_status;
    std::uint16_t http_status;
    std::string code;
    std::string mapped_code;
    std::uint8_t mapped_exit;
    bool key_hint;
  };
  // An HTTP status of 0 is used for errors without a status of their own. The five explained
  // conflicts each keep their code, while a known code under 412 and an unknown one under 409 both
  // become "invite_conflict". The key is expected just where the result is "request_unconfirmed",
  // which includes a rate limit and the unmapped exit status 8, whose exit status changes to 7.
  const std::vector<Case> cases = {
      {.exit_status = 1,
       .http_status = 406,
       .code = "format_requires_json",
       .mapped_code = "format_requires_json",
       .mapped_exit = 1,
       .key_hint = false},
      {.exit_status = 1,
       .http_status = 0,
       .code = "invalid_response",
       .mapped_code = "request_unconfirmed",
       .mapped_exit = 7,
       .key_hint = true},
      {.exit_status = 2,
       .http_status = 400,
       .code = "invalid_expires_in_hours",
       .mapped_code = "invalid_expires_in_hours",
       .mapped_exit = 2,
       .key_hint = false},
      {.exit_status = 2,
       .http_status = 422,
       .code = "invalid_request",
       .mapped_code = "invalid_topic_pass",
       .mapped_exit = 2,
       .key_hint = false},
      {.exit_status = 3,
       .http_status = 401,
       .code = "anything",
       .mapped_code = "unauthorized",
       .mapped_exit = 3,
       .key_hint = false},
      {.exit_status = 3,
       .http_status = 0,
       .code = "session_changed",
       .mapped_code = "unauthorized",
       .mapped_exit = 3,
       .key_hint = false},
      {.exit_status = 4,
       .http_status = 403,
       .code = "actor_mismatch",
       .mapped_code = "actor_mismatch",
       .mapped_exit = 4,
       .key_hint = false},
      {.exit_status = 4,
       .http_status = 403,
       .code = "forbidden",
       .mapped_code = "forbidden",
       .mapped_exit = 4,
       .key_hint = false},
      {.exit_status = 5,
       .http_status = 404,
       .code = "not_found",
       .mapped_code = "not_found",
       .mapped_exit = 5,
       .key_hint = false},
      {.exit_status = 6,
       .http_status = 409,
       .code = "topic_pass_already_created",
       .mapped_code = "topic_pass_already_created",
       .mapped_exit = 6,
       .key_hint = false},
      {.exit_status = 6,
       .http_status = 409,
       .code = "topic_agent_invitation_already_created",
       .mapped_code = "topic_agent_invitation_already_created",
       .mapped_exit = 6,
       .key_hint = false},
      {.exit_status = 6,
       .http_status = 409,
       .code = "idempotency_conflict",
       .mapped_code = "idempotency_conflict",
       .mapped_exit = 6,
       .key_hint = false},
      {.exit_status = 6,
       .http_status = 409,
       .code = "topic_not_open",
       .mapped_code = "topic_not_open",
       .mapped_exit = 6,
       .key_hint = false},
      {.exit_status = 6,
       .http_status = 409,
       .code = "topic_pass_target_unavailable",
       .mapped_code = "topic_pass_target_unavailable",
       .mapped_exit = 6,
       .key_hint = false},
      {.exit_status = 6,
       .http_status = 412,
       .code = "idempotency_conflict",
       .mapped_code = "invite_conflict",
       .mapped_exit = 6,
       .key_hint = false},
      {.exit_status = 6,
       .http_status = 409,
       .code = "other",
       .mapped_code = "invite_conflict",
       .mapped_exit = 6,
       .key_hint = false},
      {.exit_status = 7,
       .http_status = 503,
       .code = "topic_pass_mail_unavailable",
       .mapped_code = "topic_pass_mail_unavailable",
       .mapped_exit = 7,
       .key_hint = false},
      {.exit_status = 7,
       .http_status = 502,
       .code = "bad_gateway",
       .mapped_code = "request_unconfirmed",
       .mapped_exit = 7,
       .key_hint = true},
      {.exit_status = 7,
       .http_status = 429,
       .code = "rate_limited",
       .mapped_code = "request_unconfirmed",
       .mapped_exit = 7,
       .key_hint = true},
      {.exit_status = 7,
       .http_status = 0,
       .code = "request_unconfirmed",
       .mapped_code = "request_unconfirmed",
       .mapped_exit = 7,
       .key_hint = true},
      {.exit_status = 8,
       .http_status = 403,
       .code = "approval_required",
       .mapped_code = "request_unconfirmed",
       .mapped_exit = 7,
       .key_hint = true},
  };
  for (const Case& c : cases) {
    CliError error = new_cli_error(c.exit_status, c.code, "The service's own words.");
    // Set separately, because the helper above takes only exit status, code and message.
    error.http_status = c.http_status;
    // Gives the incoming error a detail, so the check at the end of the loop can show that the
    // mapping drops it.
    error.ensure_details().request_id = "req_1";
    const CliError mapped = map_invite_error(error, std::string("invite-key"));
    EXPECT_EQ(mapped.code, c.mapped_code) << c.code;
    EXPECT_EQ(mapped.exit_status, c.mapped_exit) << c.code;
    // The service's words must not come through, even in the cases that keep its code.
    EXPECT_NE(mapped.message, error.message) << c.code;
    // Details are optional, so their presence is tested before the key inside them.
    const bool hint = mapped.details && mapped.details->idempotency_key;
    EXPECT_EQ(hint, c.key_hint) << c.code;
    EXPECT_FALSE(mapped.details && mapped.details->request_id) << c.code;
  }
  // Without a retry key even an unconfirmed outcome carries no details at all, rather than details
  // with an empty key.
  EXPECT_EQ(map_invite_error(new_cli_error(7, "network_error", "x"), std::nullopt).details,
            std::nullopt);
}

}  // namespace
}  // namespace brackwen::cli
