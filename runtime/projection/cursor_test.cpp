/*
 * Pins the cursor text form from both sides: what the encoder writes and which hand-made texts the
 * decoder accepts or refuses. The helpers call OpenSSL directly, so expected texts do not come
 * from the encoder under test. The later tests cover scope matching, the number-only reader, the
 * scope builders and the signed decimal parser that the decoder relies on.
 */
#include "runtime/projection/cursor.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <limits>

namespace brackwen::projection {
namespace {

// Standard Base64 with padding, to build cursors the encoder never writes.
std::string standard_base64(std::string_view text) {
  // The extra byte takes the NUL that EVP_EncodeBlock writes after the text; the resize below cuts
  // it off again.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Wraps arbitrary bytes correctly, so a row built with it can only be refused for its content:
// scope, number or invalid UTF-8.
std::string url_safe(std::string_view text) {
  std::string out = standard_base64(text);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

using Decoded = std::optional<std::pair<std::int64_t, std::string>>;

TEST(Cursor, EncodesScopeNumberAndOptionalIdentifier) {
  EXPECT_EQ(encode_cursor("catalog:topics", 17), url_safe("catalog:topics|17"));
  EXPECT_EQ(encode_cursor("catalog:topics", 17, "topic_a"), url_safe("catalog:topics|17|topic_a"));
  EXPECT_EQ(encode_cursor("x", -3), url_safe("x|-3"));
  // Bytes that need "-" and "_" in the URL-safe alphabet.
  EXPECT_EQ(encode_cursor("x", 0, "\xfb\xff"), url_safe("x|0|\xfb\xff"));
  // Checked apart from the equality above, so that a slip shared by url_safe and the encoder would
  // still show up here.
  EXPECT_EQ(encode_cursor("x", 0, "\xfb\xff").find_first_of("+/="), std::string::npos);
}

// Each row is decoded under the scope "x". Rows through url_safe test the content, and the raw
// texts at the end test the Base64 layer.
TEST(Cursor, DecodesOnlyWellFormedCursorsOfTheScope) {
  struct Case {
    std::string wire;
    Decoded decoded;
  };
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // The text "x|5" is exactly three bytes and encodes to "eHw1" without padding, which is why its
  // padded row has to add the "=" by hand. The row "x|5|a|b" shows that bars after the second
  // belong to the identifier, and the two rows at the edge of 64 bits show the minimum accepted
  // and one above the maximum refused.
  const Case cases[] = {
      {url_safe("x|5"), Decoded({5, ""})},
      {url_safe("x|5|"), Decoded({5, ""})},
      {url_safe("x|+5"), Decoded({5, ""})},
      {url_safe("x|-3"), Decoded({-3, ""})},
      {url_safe("x|007"), Decoded({7, ""})},
      {url_safe("x|5|a|b"), Decoded({5, "a|b"})},
      {url_safe("x|-9223372036854775808"), Decoded({min, ""})},
      {url_safe("x|"), std::nullopt},
      {url_safe("x|+"), std::nullopt},
      {url_safe("x|-"), std::nullopt},
      {url_safe("x|+-5"), std::nullopt},
      {url_safe("x|5a"), std::nullopt},
      {url_safe("x|9223372036854775808"), std::nullopt},
      {url_safe("x"), std::nullopt},
      {url_safe("xy|5"), std::nullopt},
      {url_safe("|5"), std::nullopt},
      {url_safe("x|\xff"), std::nullopt},  // not UTF-8
      {standard_base64("x|5") + (standard_base64("x|5").back() == '=' ? "" : "="), std::nullopt},
      {standard_base64("x|0|\xfb\xff"), std::nullopt},
      {"", std::nullopt},
      {"e", std::nullopt},   // impossible length
      {"eB", std::nullopt},  // leftover bits set
      {"eHw1 ", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_cursor(c.wire, "x"), c.decoded) << c.wire;
  }
}

TEST(Cursor, ScopeMustMatchExactly) {
  std::string topics = encode_cursor("catalog:topics", 4, "id");
  EXPECT_EQ(decode_cursor(topics, "catalog:topics"), Decoded({4, "id"}));
  EXPECT_EQ(decode_cursor(topics, "catalog:conversations"), std::nullopt);
  // A shorter and a longer scope are both tried, so a prefix comparison in either direction would
  // fail the test.
  EXPECT_EQ(decode_cursor(topics, "catalog:topic"), std::nullopt);
  EXPECT_EQ(decode_cursor(topics, "catalog:topicss"), std::nullopt);
}

TEST(Cursor, NumberFormTakesNonNegativeNumbersWithoutIdentifier) {
  EXPECT_EQ(decode_cursor_number(encode_cursor("r", 30), "r"), 30);
  EXPECT_EQ(decode_cursor_number(encode_cursor("r", 0), "r"), 0);
  EXPECT_EQ(decode_cursor_number(encode_cursor("r", -3), "r"), std::nullopt);
  EXPECT_EQ(decode_cursor_number(encode_cursor("r", 3, "i"), "r"), std::nullopt);
  // Built by hand because encode_cursor drops the second bar when the identifier is empty.
  EXPECT_EQ(decode_cursor_number(url_safe("r|3|"), "r"), 3);
}

TEST(Cursor, ScopesOfCachedPages) {
  EXPECT_EQ(catalog_cursor_scope("friends"), "catalog:friends");
  // Only the first 16 characters of the profile key go into the scope.
  EXPECT_EQ(changes_cursor_scope("topics", "0123456789abcdef0123", "g7"),
            "changes:topics:0123456789abcdef:g7");
  // A key under 16 characters goes in whole, and an empty generation still leaves its trailing
  // colon.
  EXPECT_EQ(changes_cursor_scope("grants", "abc", ""), "changes:grants:abc:");
}

TEST(Cursor, SignedDecimals) {
  EXPECT_EQ(parse_signed_decimal("42"), 42);
  EXPECT_EQ(parse_signed_decimal("+42"), 42);
  EXPECT_EQ(parse_signed_decimal("-0042"), -42);
  EXPECT_EQ(parse_signed_decimal("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
  // Blanks, exponents and hexadecimal are refused rather than read up to the first odd character,
  // and the last entry is one above the 64-bit maximum.
  for (const char* bad : {"", "+", "-", " 1", "1 ", "1e3", "0x10", "++1", "9223372036854775808"}) {
    EXPECT_EQ(parse_signed_decimal(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace brackwen::projection
