/*
 * Compares whole URLs built by with_form_query with the expected text, one table row per encoding
 * rule.
 */
#include "local-ipc/net/form_query.h"

#include <gtest/gtest.h>

namespace brackwen::net {
namespace {

TEST(FormQueryTest, EncodesNamesAndValuesInOrder) {
  struct Case {
    std::string name;
    FormPairs pairs;
    std::string url;
  };
  // Escaping works on bytes: the two bytes C3 A9 become "%C3%A9". "~" becomes "%7E" here, although
  // general URL encoding leaves it alone.
  const Case cases[] = {
      {"no pairs", {}, "https://a.example/v1/x"},
      {"kept bytes", {{"kind", "Az09*-._"}}, "https://a.example/v1/x?kind=Az09*-._"},
      {"space and reserved bytes",
       {{"q", "a b&c=d+e/f?~"}},
       "https://a.example/v1/x?q=a+b%26c%3Dd%2Be%2Ff%3F%7E"},
      {"bytes beyond ASCII", {{"n\xC3\xA9", "\xFF"}}, "https://a.example/v1/x?n%C3%A9=%FF"},
      {"order kept, empty value", {{"b", "1"}, {"a", ""}}, "https://a.example/v1/x?b=1&a="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_form_query("https://a.example/v1/x", c.pairs), c.url) << c.name;
  }
}

}  // namespace
}  // namespace brackwen::net
