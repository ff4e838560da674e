/*
 * Pins how a URL query becomes ordered name/value pairs, and how lookups and the page limit read
 * them.
 */
#include "runtime/projection/snapshot.h"

#include <gtest/gtest.h>

namespace brackwen::projection {
namespace {

// ---- Query text ------------------------------------------------------------

TEST(ParseLocalReadUrl, DecodesFormPairsInOrder) {
  const QueryPairs expected = {
      {"limit", "5"}, {"cursor", "a+b c"}, {"limit", "7"}, {"flag", ""},
      {"%zz", "%4"},  {"", "v"},           {"k", "x=y"},   {"\xc3\xa9", "%"},
  };
  // The empty piece between && gives no pair, only the first = splits, and malformed escapes stay
  // literal.
  EXPECT_EQ(parse_local_read_url("limit=5&&cursor=a%2Bb+c&limit=7&flag&%zz=%4&=v&k=x=y&%C3%a9=%"),
            expected);
  EXPECT_TRUE(parse_local_read_url(std::nullopt).empty());
  EXPECT_TRUE(parse_local_read_url("").empty());
  // Of the duplicates 5 and 7, the first wins.
  EXPECT_EQ(query_value(expected, "limit"), "5");
  EXPECT_EQ(query_value(expected, "missing"), "");
  // Names match case-sensitively.
  EXPECT_EQ(query_value(expected, "Limit"), "");
  EXPECT_EQ(page_limit(expected), 5);
}

}  // namespace
}  // namespace brackwen::projection
