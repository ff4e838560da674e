/*
 * Checks the nesting test around its limit of 128, and that it measures the deepest point rather
 * than the number of brackets.
 */
#include "llm/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace brackwen::llm {
namespace {

// Two levels give "[[]]".
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonNestingExceeds, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    bool exceeds;
  };
  // An enclosing object adds a level: around 127 arrays it makes 128 and passes, around 128 it
  // makes 129.
  const Case cases[] = {
      {nested(128), false},
      {nested(129), true},
      {"{\"a\":" + nested(127) + "}", false},
      {"{\"a\":" + nested(128) + "}", true},
      {"[\"" + std::string(200, '[') + "\"]", false},
      {"[\"\\\"" + std::string(200, '{') + "\"]", false},
      {nested(128) + nested(128), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_nesting_exceeds(c.text, kMaxChatJsonDepth), c.exceeds) << c.text.substr(0, 40);
  }
}

}  // namespace
}  // namespace brackwen::llm
