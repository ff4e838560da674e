/*
 * Pins the encoder's exact output bytes: which characters are escaped, which pass unchanged, and
 * how members are ordered. Malformed UTF-8 must come back as an error value with the encoder's
 * code, not as an exception.
 */
#include "local-ipc/json/json_writer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brackwen::json {
namespace {

TEST(AppendJsonString, Escapes) {
  struct Case {
    std::string text;
    std::string_view expected;
  };
  // The NUL case needs an explicit length, since construction from a plain literal would stop at
  // the NUL and give an empty string.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},     // DEL is not a control character here
      {"\"\\/", R"("\"\\/")"},  // solidus unchanged
      {"\xc3\xa9\xe2\x86\x92\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x86\x92\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},  // U+2028 unchanged
  };
  for (const Case& c : cases) {
    // The leading "x" shows that the call appends and does not overwrite.
    std::string out = "x";
    ASSERT_TRUE(append_json_string(out, c.text).ok());
    EXPECT_EQ(out, "x" + std::string(c.expected));
  }
}

TEST(AppendJsonString, RefusesInvalidUtf8) {
  // In turn: a byte UTF-8 never uses, a two-byte sequence cut short, an encoded surrogate and an
  // overlong solidus.
  for (std::string bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    std::string out;
    auto done = append_json_string(out, bad);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().code, kEncodeErrorCode);
    EXPECT_FALSE(done.error().message.empty());
  }
}

TEST(WriteJson, CompactRecordOrderAndMapByteOrder) {
  nlohmann::ordered_json record;
  record["type"] = "human";
  record["id"] = "usr_1";
  record["topic_id"] = nullptr;
  record["scopes"] = {"a", "b"};
  EXPECT_EQ(*write_json(record),
            R"({"type":"human","id":"usr_1","topic_id":null,"scopes":["a","b"]})");

  nlohmann::json map;
  // "ab" sorts after its prefix "a", and the byte C3 sorts after "~" (7E) because bytes compare
  // unsigned.
  for (const char* key : {"b", "\xc3\xa9", "~", "a", "Z", "ab", ""}) map[key] = 1;
  EXPECT_EQ(*write_json(map), "{\"\":1,\"Z\":1,\"a\":1,\"ab\":1,\"b\":1,\"~\":1,\"\xc3\xa9\":1}");

  EXPECT_FALSE(write_json(nlohmann::json{{"k", "\xff"}}).ok());
}

}  // namespace
}  // namespace brackwen::json
