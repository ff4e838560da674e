/*
 * Checks the reply translation against a golden table, against the stream checker and at the
 * limits of its input. Golden rows hold an input and either two expected chunks or no output,
 * which means refusal. stream_of supplies the framing around the two chunks, so the comparisons
 * cover the separators and the end marker as well.
 */
#include "llm/chat_reply.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "llm/chat_stream_check.h"
#include "testing/llm_golden_cases.h"

namespace brackwen::llm {
namespace {

std::string stream_of(const std::string& first, const std::string& second) {
  return "data: " + first + "\n\ndata: " + second + "\n\ndata: [DONE]\n\n";
}

TEST(AnthropicReplyToChatChunks, GoldenTable) {
  const auto cases = test::read_golden_cases("anthropic_reply.golden");
  // An empty or badly cut table would let the loop pass without testing much.
  ASSERT_GT(cases.size(), 30u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = anthropic_reply_to_chat_chunks(c.input, "m");
    if (!c.output) {
      EXPECT_FALSE(out) << *out;
      continue;
    }
    // ASSERT ends the test here, before the indexing and dereferencing below could run on absent
    // values.
    ASSERT_EQ(c.output->size(), 2u);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, stream_of((*c.output)[0], (*c.output)[1]));
  }
}

// The connection check accepts a translated reply only when it finishes
// "stop" with text that is not blank.
TEST(AnthropicReplyToChatChunks, StreamCheckAcceptsOnlyNonBlankStop) {
  for (const auto& c : test::read_golden_cases("anthropic_reply.golden")) {
    if (!c.output) continue;
    SCOPED_TRACE(c.name);
    const auto second = nlohmann::json::parse((*c.output)[1]);
    const auto first = nlohmann::json::parse((*c.output)[0]);
    const auto& delta = first["choices"][0]["delta"];
    // Replies that finish with "length" or "tool_calls" translate well, yet the checker must
    // refuse their streams.
    const bool stop = second["choices"][0]["finish_reason"] == "stop";
    // contains comes first because operator[] on a const object needs the key to exist, and a
    // reply of tool calls alone has no content.
    const bool has_text =
        delta.contains("content") &&
        delta["content"].get<std::string>().find_first_not_of(" \t\r\n") != std::string::npos;
    EXPECT_EQ(parse_chat_chunk(*anthropic_reply_to_chat_chunks(c.input, "m")), stop && has_text);
  }
}

std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(AnthropicReplyToChatChunks, BytesModelAndNestingBounds) {
  // Left without its closing brace so that a case can add another member or just close it.
  const std::string ok =
      R"({"type":"message","role":"assistant","content":[{"type":"text","text":"OK"}],"stop_reason":"end_turn")";
  // Four levels are open at the end: reply, content array, block and input. With nested(124) that
  // makes 128, with nested(125) 129.
  const std::string tool_use =
      R"({"type":"message","role":"assistant","stop_reason":"tool_use","content":[{"type":"tool_use","id":"t","name":"f","input":{"a":)";
  struct Case {
    std::string name;
    std::string input;
    std::string model;
    bool accepted;
  };
  // In the body cases the reply object is level one, so nested(127) reaches 128 and nested(128)
  // goes past the bound.
  const Case cases[] = {
      {.name = "body nested 128 levels",
       .input = ok + R"(,"x":)" + nested(127) + "}",
       .model = "m",
       .accepted = true},
      {.name = "body nested 129 levels",
       .input = ok + R"(,"x":)" + nested(128) + "}",
       .model = "m",
       .accepted = false},
      {.name = "tool input nested 128 levels",
       .input = tool_use + nested(124) + "}}]}",
       .model = "m",
       .accepted = true},
      {.name = "tool input nested 129 levels",
       .input = tool_use + nested(125) + "}}]}",
       .model = "m",
       .accepted = false},
      {.name = "NUL after the reply",
       .input = ok + "}" + std::string(1, '\0'),
       .model = "m",
       .accepted = false},
      {.name = "byte-order mark",
       .input = "\xEF\xBB\xBF" + ok + "}",
       .model = "m",
       .accepted = false},
      {.name = "text that is not UTF-8",
       .input =
           R"({"type":"message","role":"assistant","content":[{"type":"text","text":"\xE2\x82"}],"stop_reason":"end_turn"})",
       .model = "m",
       .accepted = false},
      {.name = "a caller's model that is not UTF-8",
       .input = ok + "}",
       .model = "\xFF",
       .accepted = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(anthropic_reply_to_chat_chunks(c.input, c.model).has_value(), c.accepted);
  }
  // The quotes in the model name come out escaped while the two bytes of the accented letter stay
  // as they are. Keys appear in alphabetical order because nlohmann::json keeps its objects
  // sorted.
  EXPECT_EQ(
      anthropic_reply_to_chat_chunks(ok + "}", "claude/\xC3\xA9\"q\""),
      stream_of(
          R"({"choices":[{"delta":{"content":"OK","role":"assistant"},"finish_reason":null,"index":0}],"id":"tolve-model-reply","model":"claude/)"
          "\xC3\xA9"
          R"(\"q\"","object":"chat.completion.chunk"})",
          R"({"choices":[{"delta":{},"finish_reason":"stop","index":0}],"id":"tolve-model-reply","model":"claude/)"
          "\xC3\xA9"
          R"(\"q\"","object":"chat.completion.chunk"})"));
}

}  // namespace
}  // namespace brackwen::llm
