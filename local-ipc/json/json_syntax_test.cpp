#include "local-ipc/json/json_syntax.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

namespace brackwen::json {
namespace {

// The library's strict accept, with the NUL byte it would take for the end of
// the text refused, is the reference: the check must agree with it on every
// text.
bool library_accepts(const std::string& text) {
  return text.find('\0') == std::string::npos && nlohmann::json::accept(text.begin(), text.end());
}

// Long strings with one byte that ends the plain run at every offset from
// the opening quote, so that it falls in each place of an eight-byte step.
std::vector<std::string> long_strings() {
  const std::string specials[] = {"\"",   "\\n",      "\\q",  "\x01", "\x1f",
                                  "\x7f", "\xC3\xA9", "\xC3", "\x80", "\xF0\x9F\x98\x80"};
  std::vector<std::string> texts;
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at < 34; ++at) {
      texts.push_back("\"" + std::string(at, 'a') + special + std::string(11, '~') + "\"");
    }
  }
  texts.push_back("\"" + std::string(40, ' ') + "\"");
  texts.push_back("\"" + std::string(40, ' '));
  return texts;
}

const std::vector<std::string>& short_samples() {
  static const std::vector<std::string> texts = {
      // values of every kind, white space and the byte order mark
      "{}",
      "[]",
      " \t\r\n{} \n",
      "0",
      "-0",
      "1.5e+3",
      "-12.25E-2",
      "true",
      "false",
      "null",
      "\"\"",
      "\xEF\xBB\xBF{\"a\":1}",
      "{\"a\":[1,{\"b\":null}],\"c\":\"d\"}",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
      // strings: escapes, surrogates, UTF-8 at each boundary
      "\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t \\u00e9 \\u0000\"",
      "\"\\ud83d\\ude00\"",
      "\"\\ud83d\"",
      "\"\\ude00\"",
      "\"\\ud83d\\u0041\"",
      "\"\\u12\"",
      "\"\\x\"",
      "\"\x7f\"",
      "\"\xC2\x80\xDF\xBF\"",
      "\"\xC1\xBF\"",
      "\"\xE0\xA0\x80\"",
      "\"\xE0\x9F\xBF\"",
      "\"\xED\x9F\xBF\"",
      "\"\xED\xA0\x80\"",
      "\"\xEF\xBF\xBF\"",
      "\"\xF0\x90\x80\x80\"",
      "\"\xF0\x8F\xBF\xBF\"",
      "\"\xF4\x8F\xBF\xBF\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xF5\x80\x80\x80\"",
      "\"\x80\"",
      "\"\xC3\"",
      "\"tab\there\"",
      "\"unterminated",
      // numbers at and past the edges of a double and of 64-bit integers
      "01",
      "-",
      "1.",
      ".5",
      "1e",
      "1e+",
      "+1",
      "1e308",
      "1e309",
      "-1e309",
      "1e-400",
      "1.7976931348623157e308",
      "1.7976931348623159e308",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775809",
      std::string(308, '9'),
      std::string(309, '9'),
      std::string(400, '9'),
      "0." + std::string(400, '9'),
      // structure
      "",
      " ",
      "{",
      "}",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "{\"a\":1 \"b\":2}",
      "[1 2]",
      "{} {}",
      "tru",
      "trueX",
      "nul",
      "[1]]",
      "{\"a\":{\"b\":[}]}}",
      "\xEF\xBB{}",
      "{}\xEF\xBB\xBF",
      std::string("{}\0", 3),
      std::string("\"a\0\"", 4),
  };
  return texts;
}

const std::vector<std::string>& samples() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> all = short_samples();
    for (std::string& text : long_strings()) all.push_back(std::move(text));
    return all;
  }();
  return texts;
}

TEST(IsJsonText, AgreesWithTheLibraryOnEdgeCases) {
  for (const std::string& text : samples()) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(is_json_text(text), library_accepts(text));
  }
}

// Every sample cut short, with one byte changed, dropped or doubled: the
// faults a damaged stored document shows.
TEST(IsJsonText, AgreesWithTheLibraryOnDamagedTexts) {
  std::mt19937 random(20261217);
  const std::string alphabet = "{}[],:\"\\ -+.eE0123456789tfnu\x01\x7f\x80\xbf\xc3\xed\xf4\xff";
  int accepted = 0;
  for (const std::string& sample : samples()) {
    for (int round = 0; round < 200; ++round) {
      std::string text = sample;
      if (text.empty()) break;
      const std::size_t at = random() % text.size();
      switch (random() % 4) {
        case 0:
          text.resize(at);
          break;
        case 1:
          text[at] = alphabet[random() % alphabet.size()];
          break;
        case 2:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, text[at]);
          break;
      }
      const bool expected = library_accepts(text);
      accepted += expected ? 1 : 0;
      ASSERT_EQ(is_json_text(text), expected) << testing::PrintToString(text);
    }
  }
  // The damage must leave both answers in play for the comparison to mean
  // anything.
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace brackwen::json
