/*
 * Runs the plan builder and the answer check on fixed options and compares exact bodies, messages
 * and exit statuses; nothing is sent. Key generation is tested here as well. The accepted bodies
 * are compared as text, so a change of member order fails as surely as a change of value.
 */
#include "cli/commands/topic_create.h"

#include <gtest/gtest.h>

#include "cli/commands/idempotency_key.h"

namespace brackwen::cli {
namespace {

// "ж" is one character of two bytes.
std::string cyrillic(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\xd0\xb6";
  return text;
}

TEST(TopicCreate, OptionsBecomeOneSortedBodyOrTheFirstRefusal) {
  struct Case {
    OptionMap options;
    std::string body;  // empty: refused with `message`
    std::string message = {};
  };
  const std::string no_title = "Supply --title with 1–160 characters.";
  const std::string bad_visibility = "Supply --visibility private, unlisted or public.";
  // Accepted cases show the defaults, the trimming (a no-break space included) and an explicit
  // policy overriding the one taken from a private visibility. The title limit is tried from both
  // sides: 160 two-byte letters pass at 320 bytes and 161 are refused, so characters are counted
  // and not bytes.
  const std::vector<Case> cases = {
      {{{"title", "T"}, {"visibility", "public"}},
       R"({"description":"","participation_policy":"open","title":"T","type":"discussion",)"
       R"("visibility":"public"})"},
      {{{"title", "\u00a0 T x\n"}, {"visibility", "private"}, {"description", " d "}},
       R"({"description":"d","participation_policy":"private","title":"T x","type":"discussion",)"
       R"("visibility":"private"})"},
      {{{"title", "T"},
        {"visibility", "private"},
        {"participation-policy", "open"},
        {"type", "social"}},
       R"({"description":"","participation_policy":"open","title":"T","type":"social",)"
       R"("visibility":"private"})"},
      {{{"title", "\"q\"\t"}, {"visibility", "unlisted"}},
       R"({"description":"","participation_policy":"open","title":"\"q\"","type":"discussion",)"
       R"("visibility":"unlisted"})"},
      {{{"title", cyrillic(160)}, {"visibility", "public"}},
       R"({"description":"","participation_policy":"open","title":")" + cyrillic(160) +
           R"(","type":"discussion","visibility":"public"})"},
      {{{"title", cyrillic(161)}, {"visibility", "public"}}, "", no_title},
      {{{"title", " \t "}, {"visibility", "public"}}, "", no_title},
      {{{"visibility", "public"}}, "", no_title},
      {{{"title", "T"}, {"visibility", "public"}, {"description", std::string(4001, 'd')}},
       "",
       "--description must be at most 4000 characters."},
      {{{"title", "T"}, {"visibility", "Public"}}, "", bad_visibility},
      {{{"title", "T"}}, "", bad_visibility},
      {{{"title", "T"}, {"visibility", "public"}, {"participation-policy", "Open"}},
       "",
       "--participation-policy must be private or open."},
      {{{"title", "T"}, {"visibility", "public"}, {"type", "chat"}},
       "",
       "--type must be social, discussion or activity."},
      {{{"title", "T"}, {"visibility", "public"}, {"idempotency-key", std::string(129, 'k')}},
       "",
       "--idempotency-key must contain 1–128 visible ASCII characters."},
      {{{"title", "T"}, {"visibility", "public"}, {"idempotency-key", "a,b"}},
       "",
       "--idempotency-key for Topic creation must not contain commas."},
  };
  for (const Case& c : cases) {
    auto plan = run_topic_create(c.options);
    // An empty body marks a refusal, so there is no plan to look at, just the message and exit
    // status.
    if (c.body.empty()) {
      ASSERT_FALSE(plan.ok()) << c.message;
      EXPECT_EQ(plan.error().message, c.message);
      EXPECT_EQ(plan.error().exit_status, kExitUsage);
      continue;
    }
    ASSERT_TRUE(plan.ok()) << plan.error().message;
    EXPECT_EQ(plan->body, c.body);
    EXPECT_EQ(plan->method, "POST");
    EXPECT_EQ(plan->path, "/v1/topics");
    EXPECT_EQ(plan->expected_status, 201);
    // No accepted case above gives a key, and the plan must leave it open for the sender.
    EXPECT_FALSE(plan->idempotency_key);
  }
  auto keyed =
      run_topic_create({{"title", "T"}, {"visibility", "public"}, {"idempotency-key", "k"}});
  ASSERT_TRUE(keyed.ok());
  EXPECT_EQ(keyed->idempotency_key, "k");
}

TEST(TopicCreate, OnlyAnAnswerEchoingEverySentValueConfirms) {
  // The raw title has spaces and no policy or type is given, so the answer must hold the trimmed
  // title, "private" as policy and "discussion" as type.
  const OptionMap options = {{"title", " T "}, {"visibility", "private"}};
  const Json echoed = Json::parse(
      R"({"id":"topic_0123456789abcdef0123456789abcdef","visibility":"private",)"
      R"("participation_policy":"private","title":"T","description":"","type":"discussion",)"
      R"("created_at":"2026-01-01T00:00:00Z"})");
  // The extra "created_at" does not stand in the way.
  EXPECT_TRUE(confirm_topic_reply(echoed, options).ok());
  // One member is changed at a time in an otherwise good answer. The ids fail for capital digits
  // and for 31 digits instead of 32; the untrimmed title fails although it was typed so; null is
  // not the empty description.
  const std::vector<std::pair<std::string, Json>> changes = {
      {"id", "topic_0123456789ABCDEF0123456789ABCDEF"},
      {"id", "topic_0123456789abcdef0123456789abcde"},
      {"title", " T "},
      {"description", nullptr},
      {"visibility", "Private"},
      {"participation_policy", "open"},
      {"type", "social"},
  };
  for (const auto& [member, value] : changes) {
    Json reply = echoed;
    reply[member] = value;
    auto checked = confirm_topic_reply(reply, options);
    ASSERT_FALSE(checked.ok()) << member << " " << value;
    EXPECT_EQ(checked.error().code, "request_unconfirmed");
    EXPECT_EQ(checked.error().exit_status, kExitUnavailable);
  }
  // A missing description is refused as well, though the one sent was empty, and so is an answer
  // that is null.
  Json without = echoed;
  without.erase("description");
  EXPECT_FALSE(confirm_topic_reply(without, options).ok());
  EXPECT_FALSE(confirm_topic_reply(Json(), options).ok());
}

TEST(IdempotencyKey, DigitsOfALittleEndianNumber) {
  // Byte 0 is the lowest, so it ends the text as "01" while byte 15 opens it as "ab".
  std::array<unsigned char, 16> bytes{};
  bytes[0] = 0x01;
  bytes[15] = 0xab;
  EXPECT_EQ(key_digits(bytes), "ab000000000000000000000000000001");
  const auto first = generate_idempotency_key("topic-");
  const auto second = generate_idempotency_key("topic-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // Six characters of "topic-" and 32 digits for 16 bytes.
  EXPECT_EQ(first->size(), 38u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef", 6), std::string::npos) << *first;
}

}  // namespace
}  // namespace brackwen::cli
