#include "llm/peer_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace brackwen::llm {
namespace {

std::string nested_brackets(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

TEST(JsonNestingExceeds, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    bool exceeds;
  };
  const Case cases[] = {
      {nested_brackets(128), false},
      {nested_brackets(129), true},
      {"{\"a\":" + nested_brackets(127) + "}", false},
      {"{\"a\":" + nested_brackets(128) + "}", true},
      {"[\"" + std::string(200, '[') + "\"]", false},
      {"[\"\\\"" + std::string(200, '{') + "\"]", false},
      {"[\"a\\\\\"," + nested_brackets(128) + "]",
       true},  // a quote after an escaped backslash ends the string
      {"[\"\\\\\\\"" + nested_brackets(200) + "\"]", false},  // an escaped quote after one does not
      {"[\"" + nested_brackets(200), false},                  // unterminated: left to the parse
      {nested_brackets(128) + nested_brackets(128), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_nesting_exceeds(c.text, kMaxPeerJsonDepth), c.exceeds) << c.text.substr(0, 40);
  }
}

TEST(ParsePeerJson, RefusesWhatTheLibraryWouldLetThrough) {
  const std::string refused[] = {
      std::string("{}\0x", 4),           // NUL read as the end of the input
      std::string("{\"a\":\"\0\"}", 9),  // raw NUL inside a string
      "\xEF\xBB\xBF{}",                  // byte-order mark
      "{\"a\":\"\xFF\"}",                // not UTF-8
      "{\"a\":\"\\udc00\"}",             // lone low surrogate
      "[1e400]",                         // beyond every number kind
      nested_brackets(129),
      nested_brackets(100000),  // far too deep: refused without building anything
      "",
      " ",
      "{} {}",
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(parse_peer_json(text)) << text.substr(0, 40);
  }
  EXPECT_TRUE(parse_peer_json(nested_brackets(128)));
  EXPECT_TRUE(parse_peer_json(" \t\r\n{}\n"));
}

TEST(WritePeerJson, RefusesAStringThatIsNotUtf8) {
  EXPECT_FALSE(write_peer_json(nlohmann::json{{"model", "\xC3"}}));
  EXPECT_EQ(write_peer_json(nlohmann::json{{"b", 1}, {"a", 1.0}}), R"({"a":1.0,"b":1})");
}

}  // namespace
}  // namespace brackwen::llm
