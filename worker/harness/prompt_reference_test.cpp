/*
 * Checks the ids and tokens of prompt entries and the rewriting of chat requests. Small builders
 * make the messages and the request body, and a table pairs each conversation with its rewritten
 * form or with a refusal. Expected conversations go through the same request builder as the
 * inputs, so the comparison covers the serialised text byte for byte, including the order of
 * members. The last test moves the size limit around the exact length of a body.
 */
#include "worker/harness/prompt_reference.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brackwen::worker::harness {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kDefaultLimit = 4 * 1024 * 1024;

// With the defaults this is a message that the rewriting drops. `os` replaces the one line that
// must match whole, and `extra` lands after the sixth line, still ahead of the closing tag.
std::string context_message(std::string_view os = kSessionContextOs, std::string_view extra = "") {
  return "<system-reminder>\n# Session Context\nDate: 2026-12-17\nTime: 11:00:00\nTimezone: UTC\n" +
         std::string(os) + "\nArchitecture: x86_64\nJcode version: 1.2.3" + std::string(extra) +
         "\n</system-reminder>";
}

Json user(Json content) { return Json{{"role", "user"}, {"content", std::move(content)}}; }

std::string request(Json messages) {
  return Json{{"model", "m"}, {"stream", true}, {"messages", std::move(messages)}}.dump();
}

TEST(AddPromptEntry, AppendsFreshIdsInOrder) {
  PromptEntries entries;
  const jcode::Uuid first = add_prompt_entry(entries, "one");
  const jcode::Uuid second = add_prompt_entry(entries, "two");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(first, second);
  EXPECT_EQ(entries[0].id, first);
  EXPECT_EQ(entries[1].text, "two");
  EXPECT_EQ(first[6] >> 4, 4);       // version 4
  EXPECT_EQ(first[8] & 0xC0, 0x80);  // RFC 4122 variant
  const std::string reference = prompt_reference(first);
  // The prefix has 17 characters and the id 32 hex digits: 17 + 32 = 49.
  EXPECT_EQ(reference.size(), 49u);
  EXPECT_TRUE(reference.starts_with("tolve-prompt-ref-"));
}

TEST(InjectPromptReference, SwapsReferencesForTexts) {
  PromptEntries entries;
  add_prompt_entry(entries, "earlier question");
  add_prompt_entry(entries, "the prompt");
  const std::string first = prompt_reference(entries[0].id);
  const std::string second = prompt_reference(entries[1].id);
  const Json system = {{"role", "system"}, {"content", "be brief"}};
  const Json answer = {{"role", "assistant"}, {"content", "earlier answer"}};
  struct Case {
    const char* name;
    Json messages;
    std::optional<Json> expected;  // none: refused
  };
  // A closing {} leaves `expected` empty, a refusal. The context rows near the end are refused
  // indirectly: the altered message is not dropped, so it counts as the first user message and
  // fails to match the first entry. In the row with one message too many, both entries are used up
  // when the third user message arrives. A list of one message is spelled Json::array because
  // braces around a single value can be taken as that value itself.
  const Case cases[] = {
      {"plain strings after a system message",
       {system, user(first), answer, user(second)},
       Json{system, user("earlier question"), answer, user("the prompt")}},
      {"one text part",
       {user(first), answer, user(Json::array({{{"type", "text"}, {"text", second}}}))},
       Json{user("earlier question"), answer,
            user(Json::array({{{"type", "text"}, {"text", "the prompt"}}}))}},
      {"time-stamped references, the stamp replaced too",
       {user("[2026-12-17T10:59:00Z] " + first), answer,
        user("[2026-12-17 10:59:00.123+01:00] " + second)},
       Json{user("earlier question"), answer, user("the prompt")}},
      {"session context dropped",
       {system, user(context_message()), user(first), answer, user(second)},
       Json{system, user("earlier question"), answer, user("the prompt")}},
      {"a word in the brackets", {user("[yesterday] " + first), answer, user(second)}, {}},
      {"references out of order", {user(second), answer, user(first)}, {}},
      {"one reference missing", Json::array({user(second)}), {}},
      {"one user message too many", {user(first), answer, user(second), user(second)}, {}},
      {"the prompt text itself", {user("earlier question"), answer, user(second)}, {}},
      {"two text parts",
       {user(first), answer,
        user(
            Json::array({{{"type", "text"}, {"text", second}}, {{"type", "text"}, {"text", ""}}}))},
       {}},
      {"a non-text part", {user(first), answer, user(Json::array({{{"type", "image_url"}}}))}, {}},
      {"no content", {user(first), answer, Json{{"role", "user"}}}, {}},
      {"context of another system",
       {user(context_message("OS: windows")), user(first), answer, user(second)},
       {}},
      {"context with an angle bracket",
       {user(context_message(kSessionContextOs, "\nNote: <x>")), user(first), answer, user(second)},
       {}},
      {"context with a third member",
       {Json{{"role", "user"}, {"content", context_message()}, {"name", "x"}}, user(first), answer,
        user(second)},
       {}},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> out =
        inject_prompt_reference(entries, request(c.messages), kDefaultLimit);
    if (!c.expected) {
      EXPECT_FALSE(out.has_value()) << c.name;
      continue;
    }
    // ASSERT, because the next line dereferences `out`.
    ASSERT_TRUE(out.has_value()) << c.name;
    EXPECT_EQ(*out, request(*c.expected)) << c.name;
  }
}

TEST(InjectPromptReference, RefusesEmptyListsAndBodiesOverTheLimit) {
  PromptEntries entries;
  add_prompt_entry(entries, "x");
  const std::string body = request(Json::array({user(prompt_reference(entries[0].id))}));
  EXPECT_FALSE(inject_prompt_reference({}, body, kDefaultLimit));
  // A body of exactly the limit is accepted, and one byte less refuses it. The result fits as
  // well: the 49-character token shrinks to "x", 48 bytes fewer.
  EXPECT_TRUE(inject_prompt_reference(entries, body, body.size()));
  EXPECT_FALSE(inject_prompt_reference(entries, body, body.size() - 1));
  // The swap makes the body longer than the limit: refused.
  entries[0].text = std::string(body.size(), 'a');
  // The limit is one above the body's size, so the input check passes and the check on the result
  // refuses. The text alone is as long as the old body, and the JSON around it adds more than one
  // byte.
  EXPECT_FALSE(inject_prompt_reference(entries, body, body.size() + 1));
}

}  // namespace
}  // namespace brackwen::worker::harness
