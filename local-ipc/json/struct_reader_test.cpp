/*
 * Pins down the results and exact error texts of JSON reading, so a changed word or column fails a
 * row here. Text is first parsed under one set of rules, then handed to a reader of fields or
 * variant names, and either step may refuse it. In the tables the word ok or an index stands for
 * success. Source spans are tried apart from this, on raw text without a parsed document.
 */
#include "local-ipc/json/struct_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "local-ipc/json/json_writer.h"
#include "local-ipc/json/source_spans.h"

namespace brackwen::json {
namespace {

// Every bracket is closed, so depth is the one thing left to refuse; two levels give [[]].
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

std::string parse_message(std::string_view text, const ParseRules& rules) {
  auto document = parse_document(text, rules);
  return document.ok() ? "ok" : document.error().message;
}

TEST(StateDocument, RefusesWhatCouldNotBeWrittenBackAsRead) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Columns count from 1: the depth error points at bracket 128, a number error at the last digit.
  // In the snapshot row 12 bytes come before the 20 digits, hence column 32. The two refused
  // integers lie one above the unsigned 64-bit maximum and one below the signed minimum, while the
  // limits themselves pass. A repeated field is reported without a position.
  const Case cases[] = {
      {nested(127), "ok"},
      {nested(128), "recursion limit exceeded at line 1 column 128"},
      {R"({"a":{"b":1,"b":2}})", "duplicate field `b`"},
      {R"({"snapshot":18446744073709551616})", "number out of range at line 1 column 32"},
      {R"({"n":-9223372036854775809})", "number out of range at line 1 column 25"},
      {R"({"n":18446744073709551615,"m":-9223372036854775808,"f":1.5e300})", "ok"},
      {"{\"a\":1,\n\"b\":}", "syntax error at line 2 column 5"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_message(c.text, kStateParse), c.expected) << c.text;
  }
  // The text parse refuses the same depth but names an out-of-range integer
  // only where a reader looks at it.
  EXPECT_EQ(parse_message(nested(128), kTextParse),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_message(R"({"a":18446744073709551616})", kTextParse), "ok");
  // The Daemon's parse keeps its own rules.
  EXPECT_EQ(parse_message(nested(128), kDaemonParse), "ok");
}

TEST(StateDocument, MembersComeInAscendingByteOrder) {
  // The escape stands for é, whose UTF-8 form starts with 0xC3 and so sorts after the ASCII names;
  // B (0x42) comes before a (0x61). The inner object is sorted too.
  auto document = parse_state_document(R"({"b":1,"\u00e9":2,"B":3,"a":{"z":1,"y":2}})");
  ASSERT_TRUE(document.ok());
  std::string out;
  ASSERT_TRUE(append_sorted_json(out, document->root()).ok());
  EXPECT_EQ(document->root().dump(), R"({"B":3,"a":{"y":2,"z":1},"b":1,"é":2})");
}

TEST(StructReader, StandardWording) {
  int number = 0;
  std::string text;
  std::optional<std::string> note;
  const auto reader = [&](const Json& value) -> Result<int, Error> {
    std::int64_t n = 0;
    const Field fields[] = {
        {"text", Presence::kRequired, into(text, string_value)},
        {"number", Presence::kRequired, into(n, i64_value)},
        {"note", Presence::kOptional, into(note, string_value)},
    };
    BRACKWEN_TRY(read_struct(value, StructShape{"Thing", true}, fields));
    number = static_cast<int>(n);
    return number;
  };
  struct Case {
    std::string text;
    std::string expected;
  };
  // An array is matched by position and needs all three elements, the optional one included, while
  // an object may leave note out. A wrong number or boolean is quoted, 1e3 as 1000.0, but a wrong
  // string is named by type alone, which keeps its content out of the message. The 20-digit
  // integer is past 64 bits and still appears digit for digit.
  const Case cases[] = {
      {R"({"text":"a","number":1})", "ok"},
      {R"(["a",1,null])", "ok"},
      {R"(["a",1])", "invalid length 2, expected struct Thing with 3 elements"},
      {R"(["a",1,null,4])", "invalid length 4, expected fewer elements in array"},
      {R"({"text":"a"})", "missing field `number`"},
      {R"({"text":"a","number":1,"text":"b"})", "duplicate field `text`"},
      {R"({"text":"a","number":1,"x":0})",
       "unknown field `x`, expected one of `text`, `number`, `note`"},
      {R"({"text":"secret","number":"secret"})", "invalid type: string, expected i64"},
      {R"({"text":5,"number":1})", "invalid type: integer `5`, expected a string"},
      {R"({"text":true,"number":1})", "invalid type: boolean `true`, expected a string"},
      {R"({"text":"a","number":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"text":"a","number":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"text":"a","number":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"text":"a","number":99999999999999999999})",
       "invalid value: integer `99999999999999999999`, expected i64"},
      {R"({"text":null,"number":1})", "invalid type: null, expected a string"},
      {R"("text")", "invalid type: string, expected struct Thing"},
      {R"({"text":"a","number":1} {})", "trailing characters at line 1 column 25"},
  };
  for (const Case& c : cases) {
    auto read = read_text_document(c.text, reader);
    EXPECT_EQ(read.ok() ? "ok" : read.error().message, c.expected) << c.text;
  }
}

TEST(StructReader, OneKeyEnumerations) {
  const std::string_view names[] = {"pause", "resume"};
  struct Case {
    std::string text;
    std::string expected;
  };
  // The result is the index in names, so resume gives 1. The object form takes exactly one key,
  // with null as its value, and letter case counts.
  const Case cases[] = {
      {R"("resume")", "1"},
      {R"({"pause":null})", "0"},
      {R"("Pause")", "unknown variant `Pause`, expected `pause` or `resume`"},
      {R"({"pause":true})", "invalid type: boolean `true`, expected unit variant"},
      {R"({"pause":null,"resume":null})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: empty map, expected map with a single key"},
      {R"(null)", "invalid type: null, expected enum ManageAction"},
  };
  for (const Case& c : cases) {
    auto read = read_text_document(c.text, [&](const Json& value) {
      return one_key_enum(value, "ManageAction", names, true);
    });
    EXPECT_EQ(read.ok() ? std::to_string(*read) : read.error().message, c.expected) << c.text;
  }
  auto open = parse_document(R"("other")", kTextParse);
  ASSERT_TRUE(open.ok());
  // With the last argument false an unknown name is no error: it gives the number of names, one
  // past the last valid index.
  EXPECT_EQ(one_key_enum(open->root(), "ActorKind", names, false).value(), 2u);
}

TEST(SourceSpans, KeepEachValueAsWritten) {
  // The string in the array holds a bracket, a brace and an escaped quote, none of which may end a
  // span.
  const std::string text = "{ \"a\" :\n  { \"x\" : [1, \"]}\\\"\"] } , \"b\":null,\"c\":-1.5e3 }";
  const auto spans = child_spans(text);
  // Only direct children count, so x adds no span. Stopping on a wrong count also keeps the
  // indexing below in range.
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].of(text), R"({ "x" : [1, "]}\""] })");
  EXPECT_EQ(spans[1].of(text), "null");
  EXPECT_EQ(spans[2].of(text), "-1.5e3");
  EXPECT_EQ(child_spans("[ 1 ,[ ] ,\"s\" ]").size(), 3u);
  EXPECT_TRUE(child_spans("12").empty());
}

}  // namespace
}  // namespace brackwen::json
