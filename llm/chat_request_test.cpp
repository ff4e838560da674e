/*
 * Compares translated requests with their exact expected text, first from a golden table and then
 * from cases built in code. In both, an absent output means the request has to be refused. The
 * nesting cases test depth in two places: in the body, and in the arguments text of a tool call,
 * which is parsed on its own.
 */
#include "llm/chat_request.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/llm_golden_cases.h"

namespace brackwen::llm {
namespace {

TEST(ChatRequestToAnthropic, GoldenTable) {
  const auto cases = test::read_golden_cases("chat_request.golden");
  // Guards against a table that was read only in part, which would otherwise pass.
  ASSERT_GT(cases.size(), 50u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = chat_request_to_anthropic(c.input);
    if (!c.output) {
      // *out is evaluated only on failure, when out does hold a value.
      EXPECT_FALSE(out) << *out;
      continue;
    }
    ASSERT_EQ(c.output->size(), 1u);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, c.output->front());
  }
}

std::string nested_arrays(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Requests whose bytes a text table cannot hold, and nesting at the bound.
TEST(ChatRequestToAnthropic, BytesAndNestingBounds) {
  const std::string hi = R"({"model":"m","messages":[{"role":"user","content":"hi"}])";
  const std::string hi_out =
      R"({"max_tokens":4096,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","stream":false})";
  // A tool call whose arguments text nests `levels` deep, the arguments'
  // own object counting as the first level.
  const auto with_arguments = [](std::size_t levels) {
    // To the body parser the arguments are one flat string, so only the inner parse meets this
    // depth.
    return R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{\"a\":)" +
           nested_arrays(levels - 1) +
           R"(}"}}]}],"tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}]})";
  };
  struct Case {
    std::string name;
    std::string input;
    std::optional<std::string> output;
  };
  // The body object is level one, so 127 arrays reach 128. In the accepted arguments case the
  // output is deeper than the input bound: five levels down to the tool_use block plus 128 make
  // 133.
  const Case cases[] = {
      {"body nested 128 levels", hi + R"(,"x":)" + nested_arrays(127) + "}", hi_out},
      {"body nested 129 levels", hi + R"(,"x":)" + nested_arrays(128) + "}", std::nullopt},
      {"arguments nested 128 levels", with_arguments(128),
       R"({"max_tokens":4096,"messages":[{"content":[{"id":"c","input":{"a":)" +
           nested_arrays(127) +
           R"(},"name":"f","type":"tool_use"}],"role":"assistant"}],"model":"m","stream":false,"tool_choice":{"type":"auto"},"tools":[{"input_schema":{"type":"object"},"name":"f"}]})"},
      {"arguments nested 129 levels", with_arguments(129), std::nullopt},
      {"arguments nested far too deep", with_arguments(200000), std::nullopt},
      {"NUL after the body", hi + "}" + std::string(1, '\0') + "x", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF" + hi + "}", std::nullopt},
      {"text that is not UTF-8", R"({"model":"m","messages":[{"role":"user","content":"\xC3("}]})",
       std::nullopt},
      {"raw control character in a string",
       "{\"model\":\"m\",\"messages\":[{\"role\":\"user\",\"content\":\"a\tb\"}]}", std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing optionals covers refusal and exact text in one step.
    EXPECT_EQ(chat_request_to_anthropic(c.input), c.output);
  }
}

}  // namespace
}  // namespace brackwen::llm
