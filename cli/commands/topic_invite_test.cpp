#include "cli/commands/topic_invite.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace brackwen::cli {
namespace {

const std::string kInviteTopic = "topic_0123456789abcdef0123456789abcdef";
const std::string kUser = "usr_0123456789abcdef0123456789abcdef";
const std::string kInviteConnection = "agtc_0123456789abcdef0123456789abcdef";

// Sets or clears BRACKWEN_API_URL for one scope.
class ApiUrl {
 public:
  explicit ApiUrl(const char* value) {
    if (const char* old = ::getenv("BRACKWEN_API_URL")) saved_ = old;
    if (value) {
      ::setenv("BRACKWEN_API_URL", value, 1);
    } else {
      ::unsetenv("BRACKWEN_API_URL");
    }
  }
  ~ApiUrl() {
    if (saved_) {
      ::setenv("BRACKWEN_API_URL", saved_->c_str(), 1);
    } else {
      ::unsetenv("BRACKWEN_API_URL");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(TopicInvite, Hours) {
  const std::string refused = "--expires-in-hours must be 1–168, or 0 for a guest only.";
  const std::vector<std::tuple<std::string, std::optional<std::string>, int>> cases = {
      {"human", std::nullopt, 24}, {"human", "1", 1},    {"human", "168", 168},
      {"human", "024", 24},        {"guest", "0", 0},    {"human", "0", -1},
      {"guest", "00", -1},         {"guest", "+5", -1},  {"guest", "-1", -1},
      {"guest", "", -1},           {"guest", "169", -1}, {"guest", "256", -1},
      {"guest", "1000", -1},       {"guest", " 5", -1},  {"agent-link", "0", -1},
  };
  for (const auto& [kind, text, expected] : cases) {
    OptionMap options = {{"kind", kind}};
    if (text) options["expires-in-hours"] = *text;
    auto hours = parse_expires_in_hours(options);
    const std::string line = kind + " " + text.value_or("(absent)");
    if (expected < 0) {
      ASSERT_FALSE(hours.ok()) << line;
      EXPECT_EQ(hours.error().message, refused);
    } else {
      ASSERT_TRUE(hours.ok()) << line;
      EXPECT_EQ(*hours, expected) << line;
    }
  }
}

TEST(TopicInvite, KindsAndRecipients) {
  const std::string one_of = "Supply exactly one of --user-id or --email.";
  const std::string bad_email = "Supply one bare email address with --email.";
  const std::string agent = "Supply only --agent-id with a canonical Agent connection ID.";
  const std::string guest_only = "Supply only --guest-name for a guest.";
  const std::string guest_line = "Supply a single-line --guest-name with 1–80 characters.";
  const std::string kind = "Supply --kind human, guest, agent, agent_owner or agent-link.";
  struct Case {
    OptionMap options;
    std::optional<InviteRecipient> recipient;  // none with an empty `message`: agent-link
    std::string message = {};
  };
  const std::string upper_user = "usr_0123456789ABCDEF0123456789ABCDEF";
  std::string cyrillic80;
  for (int i = 0; i < 80; ++i) cyrillic80 += "\xd0\xb6";
  const std::vector<Case> cases = {
      {{{"kind", "human"}, {"user-id", kUser}}, InviteRecipient{"recipient_user_id", kUser}},
      {{{"kind", "agent_owner"}, {"email", " Ann.B@Example.ORG\t"}},
       InviteRecipient{"recipient_email", "ann.b@example.org"}},
      {{{"kind", "human"},
        {"email",
         "\xc3\x84nn@b\xc3\xbc"
         "cher"}},
       InviteRecipient{"recipient_email",
                       "\xc3\xa4nn@b\xc3\xbc"
                       "cher"}},
      {{{"kind", "human"}, {"email", "a@[127.0.0.1]"}},
       InviteRecipient{"recipient_email", "a@[127.0.0.1]"}},
      {{{"kind", "human"}, {"email", "a@[::1]"}}, InviteRecipient{"recipient_email", "a@[::1]"}},
      {{{"kind", "human"}, {"email", "a@localhost"}},
       InviteRecipient{"recipient_email", "a@localhost"}},
      {{{"kind", "human"}, {"user-id", kUser}, {"email", "a@b"}}, std::nullopt, one_of},
      {{{"kind", "human"}, {"user-id", upper_user}}, std::nullopt, one_of},
      {{{"kind", "human"}}, std::nullopt, one_of},
      {{{"kind", "human"}, {"guest-name", "G"}}, std::nullopt, one_of},
      {{{"kind", "human"}, {"email", "ab"}}, std::nullopt, bad_email},
      {{{"kind", "human"}, {"email", "a@b@c"}}, std::nullopt, bad_email},
      {{{"kind", "human"}, {"email", "@b"}}, std::nullopt, bad_email},
      {{{"kind", "human"}, {"email", "a@"}}, std::nullopt, bad_email},
      {{{"kind", "human"}, {"email", "a..b@c"}}, std::nullopt, bad_email},
      {{{"kind", "human"}, {"email", ".a@c"}}, std::nullopt, bad_email},
      {{{"kind", "human"}, {"email", "a@c."}}, std::nullopt, bad_email},
      {{{"kind", "human"}, {"email", "a b@c"}}, std::nullopt, bad_email},
      {{{"kind", "human"}, {"email", "a,b@c"}}, std::nullopt, bad_email},
      {{{"kind", "human"}, {"email", "a@[example]"}}, std::nullopt, bad_email},
      {{{"kind", "human"}, {"email", "a@" + std::string(253, 'b')}}, std::nullopt, bad_email},
      {{{"kind", "agent"}, {"agent-id", kInviteConnection}},
       InviteRecipient{"recipient_agent_id", kInviteConnection}},
      {{{"kind", "agent"}, {"agent-id", kUser}}, std::nullopt, agent},
      {{{"kind", "agent"}, {"agent-id", kInviteConnection}, {"email", "a@b"}}, std::nullopt, agent},
      {{{"kind", "guest"}, {"guest-name", "\n" + cyrillic80 + "\n"}},
       InviteRecipient{"guest_name", cyrillic80}},
      {{{"kind", "guest"}, {"guest-name", cyrillic80 + "\xd0\xb6"}}, std::nullopt, guest_line},
      {{{"kind", "guest"}, {"guest-name", "   "}}, std::nullopt, guest_line},
      {{{"kind", "guest"}, {"guest-name", "a\nb"}}, std::nullopt, guest_line},
      {{{"kind", "guest"}, {"guest-name", "G"}, {"user-id", kUser}}, std::nullopt, guest_only},
      {{{"kind", "guest"}}, std::nullopt, guest_only},
      {{{"kind", "agent-link"}}, std::nullopt},
      {{{"kind", "agent-link"}, {"guest-name", "G"}},
       std::nullopt,
       "--kind agent-link does not take a recipient."},
      {{{"kind", "Human"}, {"user-id", kUser}}, std::nullopt, kind},
      {{}, std::nullopt, kind},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& [name, value] : c.options) line += "--" + name + "=" + value + " ";
    auto parsed = parse_invite_kind(c.options);
    if (!c.message.empty()) {
      ASSERT_FALSE(parsed.ok()) << line;
      EXPECT_EQ(parsed.error().message, c.message) << line;
      EXPECT_EQ(parsed.error().exit_status, kExitUsage);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << line << parsed.error().message;
    EXPECT_EQ(*parsed, c.recipient) << line;
  }
}

TEST(TopicInvite, PlansAndTheirRefusals) {
  struct Case {
    std::string topic;
    OptionMap options;
    const char* api_url;
    std::string path;  // empty: refused with `message`
    std::string body = {};
    std::string message = {};
  };
  const std::string passes = "/v1/topics/" + kInviteTopic + "/passes";
  const std::string agent_link_config =
      "--kind agent-link requires the default TOLVE API with a known Web origin.";
  const std::vector<Case> cases = {
      {.topic = kInviteTopic,
       .options = {{"kind", "guest"}, {"guest-name", " G "}, {"expires-in-hours", "0"}},
       .api_url = "http://127.0.0.1:9",
       .path = passes,
       .body = R"({"expires_in_hours":0,"guest_name":"G","purpose":"guest"})"},
      {.topic = kInviteTopic,
       .options = {{"kind", "human"}, {"email", "A@B"}},
       .api_url = nullptr,
       .path = passes,
       .body = R"({"expires_in_hours":24,"purpose":"human","recipient_email":"a@b"})"},
      {.topic = kInviteTopic,
       .options = {{"kind", "agent-link"}, {"expires-in-hours", "2"}},
       .api_url = nullptr,
       .path = "/v1/topics/" + kInviteTopic + "/agent-invitations",
       .body = R"({"expires_in_hours":2})"},
      {.topic = kInviteTopic,
       .options = {{"kind", "agent-link"}},
       .api_url = "http://127.0.0.1:9",
       .path = "",
       .body = "",
       .message = agent_link_config},
      {.topic = kInviteTopic,
       .options = {{"kind", "agent-link"}},
       .api_url = "ftp://nowhere",
       .path = "",
       .body = "",
       .message = agent_link_config},
      {.topic = "topic_0123",
       .options = {{"kind", "agent-link"}},
       .api_url = nullptr,
       .path = "",
       .body = "",
       .message = "Supply a canonical Topic ID (topic_...)."},
      // The Topic is checked first, then the hours, then the kind.
      {.topic = "x",
       .options = {{"kind", "nope"}, {"expires-in-hours", "0"}},
       .api_url = nullptr,
       .path = "",
       .body = "",
       .message = "Supply a canonical Topic ID (topic_...)."},
      {.topic = kInviteTopic,
       .options = {{"kind", "nope"}, {"expires-in-hours", "0"}},
       .api_url = nullptr,
       .path = "",
       .body = "",
       .message = "--expires-in-hours must be 1–168, or 0 for a guest only."},
      {.topic = kInviteTopic,
       .options = {{"kind", "agent-link"}, {"idempotency-key", "a,b"}},
       .api_url = nullptr,
       .path = "",
       .body = "",
       .message = "--idempotency-key must not contain commas."},
      {.topic = kInviteTopic,
       .options = {{"kind", "agent-link"}, {"idempotency-key", ""}},
       .api_url = nullptr,
       .path = "",
       .body = "",
       .message = "--idempotency-key must contain 1–128 visible ASCII characters."},
  };
  for (const Case& c : cases) {
    ApiUrl api(c.api_url);
    auto plan = run_topic_invite_create(c.topic, c.options);
    if (c.path.empty()) {
      ASSERT_FALSE(plan.ok()) << c.message;
      EXPECT_EQ(plan.error().message, c.message);
      EXPECT_EQ(plan.error().exit_status, kExitUsage);
      continue;
    }
    ASSERT_TRUE(plan.ok()) << c.body << " " << plan.error().message;
    EXPECT_EQ(plan->path, c.path);
    EXPECT_EQ(plan->body, c.body);
    EXPECT_EQ(plan->expected_status, 201);
  }
}

}  // namespace
}  // namespace brackwen::cli
