/*
 * Checks the request helpers with tables of literal inputs and expected answers, one table per
 * test. Each loop prints its row's input or label on a mismatch, since the line number alone would
 * not tell which row failed. The credential test chains two helpers, feeding the pair from
 * split_header_at_space into bearer_credential; the others call one helper each. No test leaves
 * state behind for another.
 */
#include "runtime/daemon/request_checks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/token_fixtures.h"

namespace brackwen::daemon {
namespace {

using namespace std::string_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(HeaderText, OnlyASingleReadableValueHasText) {
  struct Case {
    const char* what;
    Headers headers;
    std::optional<std::string> expected;
  };
  // The NUL row needs its s suffix: built from a plain literal, the string would end at the NUL
  // and hold just "a", a readable value that would be returned. The two "twice" rows show that
  // repetition alone refuses a header, whether or not the values agree.
  const Case cases[] = {
      {"once", {{"x-a", "v 1"}}, "v 1"},
      {"empty value", {{"x-a", ""}}, ""},
      {"tab and the whole visible range", {{"x-a", "\t !~"}}, "\t !~"},
      {"other headers around", {{"x-b", "1"}, {"x-a", "v"}, {"x-c", "2"}}, "v"},
      {"absent", {{"x-b", "v"}}, std::nullopt},
      {"twice, same value", {{"x-a", "v"}, {"x-a", "v"}}, std::nullopt},
      {"twice, once empty", {{"x-a", ""}, {"x-a", "v"}}, std::nullopt},
      {"control byte", {{"x-a", "a\x1f"}}, std::nullopt},
      {"DEL", {{"x-a", "a\x7f"}}, std::nullopt},
      {"NUL", {{"x-a", "a\0b"s}}, std::nullopt},
      {"non-ASCII", {{"x-a", "caf\xc3\xa9"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh request for each row keeps one row's headers from counting as duplicates in the
    // next.
    LocalRequest request;
    request.headers = c.headers;
    EXPECT_EQ(header_text(request, "x-a"), c.expected) << c.what;
  }
}

TEST(BearerCredential, SchemeWordWithoutCaseThenTheRestAfterTheFirstBlank) {
  struct Case {
    std::string value;
    std::optional<std::pair<std::string, std::string>> split;
    std::optional<std::string> credential;  // when split
  };
  using Pair = std::pair<std::string, std::string>;
  // Declared before the table because the rows build both their input and their expected parts
  // from it.
  const std::string t = ipc::fixtures::human_token("a");
  // A row can split and still give no credential: " Bearer x" splits at its leading blank, which
  // leaves an empty scheme word. "Bearer " does give one, the empty string, so a caller that needs
  // a non-empty credential must check for that itself.
  const Case cases[] = {
      {"Bearer " + t, Pair{"Bearer", t}, t},
      {"bearer " + t, Pair{"bearer", t}, t},
      {"BEARER " + t, Pair{"BEARER", t}, t},
      {"bEaReR " + t, Pair{"bEaReR", t}, t},
      // Only the first blank splits; what follows is kept as it is.
      {"Bearer  " + t, Pair{"Bearer", " " + t}, " " + t},
      {"Bearer a b", Pair{"Bearer", "a b"}, "a b"},
      {"Bearer ", Pair{"Bearer", ""}, ""},
      {" Bearer x", Pair{"", "Bearer x"}, std::nullopt},
      {"Basic dXNlcg==", Pair{"Basic", "dXNlcg=="}, std::nullopt},
      {"Bearerx " + t, Pair{"Bearerx", t}, std::nullopt},
      {"Beare " + t, Pair{"Beare", t}, std::nullopt},
      // No blank at all: a tab does not split.
      {"Bearer", std::nullopt, std::nullopt},
      {"Bearer\t" + t, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto split = split_header_at_space(c.value);
    EXPECT_EQ(split, c.split) << c.value;
    // bearer_credential takes a pair, not an optional, so rows that do not split end with the
    // comparison above and their credential column is not looked at.
    if (split) {
      EXPECT_EQ(bearer_credential(*split), c.credential) << c.value;
    }
  }
}

TEST(CanonicalLocalPath, OneSpellingPerPath) {
  // The table pins both sides of the escape rule: "%20" and "%C3" decode to bytes outside the
  // refused set and pass, while "%7a" is 7 * 16 + 10 = 122, a plain "z", and fails. "/v1/..."
  // passes because only segments of exactly one or two dots are refused. The row with a plain NUL
  // needs the s suffix, or it would shrink to "/v1/a", which is canonical.
  const std::pair<std::string, bool> cases[] = {
      {"/local/v1/info", true},
      {"/v1/topics", true},
      {"/v1/topics/topic_1/messages", true},
      {"/v1/a%20b", true},
      {"/v1/caf%C3%A9", true},
      {"/v1/caf%c3%a9", true},
      {"/v1/100%25", true},  // the escape of "%" itself has no plain spelling
      {"/v1/...", true},
      {"/v1/.x", true},
      {"/v1/a:b@c", true},
      // Empty, relative, "/" alone, empty segments.
      {"", false},
      {"v1/x", false},
      {"/", false},
      {"//v1/x", false},
      {"/v1//x", false},
      {"/v1/topics/", false},
      // Dot segments.
      {"/v1/./x", false},
      {"/v1/../x", false},
      {"/v1/.", false},
      {"/..", false},
      // Backslash and NUL, plain.
      {"/v1/a\\b", false},
      {"/v1/a\0b"s, false},
      // Escapes that are malformed or hide a byte with a plain spelling.
      {"/v1/%zz", false},
      {"/v1/%4", false},
      {"/v1/%", false},
      {"/v1/a%2", false},
      {"/v1/%41", false},
      {"/v1/%7a", false},
      {"/v1/%30", false},
      {"/v1/%2D", false},
      {"/v1/%2E", false},
      {"/v1/%2e%2e", false},
      {"/v1/%5F", false},
      {"/v1/%7E", false},
      {"/v1/a%2Fb", false},
      {"/v1/a%2fb", false},
      {"/v1/a%5Cb", false},
      {"/v1/a%00b", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(is_canonical_local_path(path), expected) << "path: " << path;
  }
}

TEST(QueryHasFormatKey, DecodedKeyFormatOrUnparsable) {
  // Keys are compared after decoding: "%66" is 6 * 16 + 6 = 102, the letter "f", so "%66ormat"
  // counts as "format". The comparison is exact and regards case, and a value of "format" does not
  // count. In "a=%zz" the bad escape sits in a value, yet it makes the whole query unparsable and
  // so gives true.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false},   {"", false},
      {"format=prompt", true}, {"format", true},
      {"format=", true},       {"a=1&format=x", true},
      {"%66ormat=x", true},    {"fo%72mat", true},
      {"formats=1", false},    {"x=format", false},
      {"FORMAT=1", false},     {"for+mat=1", false},  // the key decodes to "for mat"
      {"format+=1", false},                           // "format "
      {"&&", false},           {"%zz", true},         // not a URL query at all
      {"a=%zz", true},
  };
  for (const auto& [query, expected] : cases) {
    EXPECT_EQ(query_has_format_key(query), expected) << "query: " << query.value_or("<none>");
  }
}

TEST(SplitOriginForm, PathAndQueryAsReceived) {
  struct Case {
    std::string target;
    std::optional<std::string> path;  // none: refused
    std::optional<std::string> query;
  };
  // Nothing is decoded on the way through: "%2F" and "%66" come out as they went in, which leaves
  // the later checks to see the received spelling. In "/v1/x?a?b" only the first question mark
  // splits, giving the query "a?b".
  const Case cases[] = {
      {"/local/v1/info", "/local/v1/info", std::nullopt},
      {"/v1/x?a=1", "/v1/x", "a=1"},
      {"/v1/x?", "/v1/x", ""},
      {"/v1/x?a?b", "/v1/x", "a?b"},
      {"/v1/a%2Fb?%66=1", "/v1/a%2Fb", "%66=1"},
      {"?x", "/", "x"},
      // A doubled leading slash is a path here; the path check refuses it.
      {"//v1/x", "//v1/x", std::nullopt},
      {"http://tolve.local/local/v1/info", std::nullopt, std::nullopt},
      {"HTTP://tolve.local/", std::nullopt, std::nullopt},
      {"tolve.local:80", std::nullopt, std::nullopt},
      {"*", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto parts = split_origin_form(c.target);
    // This must stop the test, not just record a failure: if a target that should be refused were
    // split, the code below would dereference an empty expected path.
    ASSERT_EQ(parts.has_value(), c.path.has_value()) << c.target;
    if (!parts) continue;
    EXPECT_EQ(parts->path, *c.path) << c.target;
    EXPECT_EQ(parts->query, c.query) << c.target;
  }
}

}  // namespace
}  // namespace brackwen::daemon
