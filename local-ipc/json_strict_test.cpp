/*
 * Checks which JSON texts the strict parse takes, what it says when it refuses, and that member
 * order survives. Refusals share one error code, so the reason is visible only in the message,
 * which a table of its own compares. The depth rows are built from the shared limit, but the
 * expected messages spell out 512 and must change with it.
 */
#include "local-ipc/json_strict.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "testing/token_fixtures.h"

namespace brackwen::ipc {
namespace {

std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

std::string repeated(std::string_view part, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += part;
  return out;
}

TEST(ParseJsonStrict, AcceptsAndRefuses) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Depth counts arrays and objects together, so an empty object inside 512 arrays is level 513
  // and is refused. The row with the NUL passes its length of 7, since a plain literal would end
  // the string after the braces. 1e999 is well-formed but too large for a double.
  const Case cases[] = {
      {R"({"a":1,"b":[1,2,{"c":null}]})", true},
      {" \n{\"a\":1}\n\t", true},
      {R"("plain string")", true},
      {R"({"a":{"x":1},"b":{"x":2}})", true},  // the same name in sibling objects
      {R"([{"x":1},{"x":1}])", true},
      {R"({"a":{"a":1}})", true},  // and in an object and its parent
      {R"({"a":1,"a":1})", false},
      {R"({"a":1,"b":{"c":2,"c":3}})", false},
      {R"([{"x":1,"y":2,"x":3}])", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {"", false},
      {"{\"a\":\"\xff\"}", false},  // not UTF-8
      {"[1,]", false},
      {"{\"a\":1} // comment", false},
      {"1e999", false},
      {std::string("{}\0junk", 7), false},  // the parser would stop at the NUL
      {"\xEF\xBB\xBF{}", false},            // nor skip a byte-order mark
      {nested(kMaxJsonDepth, '[', ']'), true},
      {nested(kMaxJsonDepth + 1, '[', ']'), false},
      {std::string(1'000'000, '['), false},  // stopped long before the end
      {std::string(kMaxJsonDepth, '[') + "{}" + std::string(kMaxJsonDepth, ']'), false},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_json_strict(c.text);
    EXPECT_EQ(parsed.ok(), c.ok) << c.text.substr(0, 60);
    if (!parsed.ok()) {
      EXPECT_EQ(parsed.error().code, "invalid_json");
    }
  }
}

TEST(ParseJsonStrict, SaysWhy) {
  // The objects in the second row are never closed, yet the message is about depth: the parse
  // stops at opening 513, before it can miss an end. In the last row byte 4, counted from 1, is
  // the closing bracket after the comma.
  const std::pair<std::string, std::string> cases[] = {
      {nested(kMaxJsonDepth + 1, '[', ']'), "JSON nesting deeper than 512 levels"},
      {repeated(R"({"a":)", kMaxJsonDepth + 1), "JSON nesting deeper than 512 levels"},
      {R"({"a":[{"b":1,"b":1}]})", "duplicate member in JSON object"},
      {"[1,]", "invalid JSON at byte 4"},
  };
  for (const auto& [text, message] : cases) {
    const auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed.ok()) << text.substr(0, 60);
    EXPECT_EQ(parsed.error().message, message);
  }
}

TEST(ParseJsonStrict, KeepsMemberOrderAndValues) {
  const auto parsed = parse_json_strict(R"({"z":1,"a":"two","m":[true]})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->dump(), R"({"z":1,"a":"two","m":[true]})");
}

TEST(ParseJsonStrict, MessagesDoNotQuoteTheInput) {
  const std::string quoted = "\"" + fixtures::human_token("secret") + "\"";
  // The token stands once as a value before a syntax error and once as a repeated member name, so
  // both kinds of message are searched for it.
  for (const std::string& text :
       {R"({"token":)" + quoted + " x}", "{" + quoted + ":1," + quoted + ":2}"}) {
    const auto parsed = parse_json_strict(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message.find("secret"), std::string::npos) << parsed.error().message;
  }
}

}  // namespace
}  // namespace brackwen::ipc
