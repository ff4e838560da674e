/*
 * Compares the origin functions with tables of inputs and exact expected texts, where an empty
 * optional stands for a refusal. The strict and the forgiving reading each have a table, and the
 * forgiving results are also fed back through the strict check. The built-in origin must come out
 * unchanged, and the two percent helpers are tested on their own, down to single bytes. The tests
 * share the row type and its description but no state, so they can run in any order.
 */
#include "local-ipc/origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "build_config.h"

namespace brackwen::ipc {
namespace {

// One table row. An expected empty string and an expected refusal are different values, which
// matters for percent_decode_strict, where "" decodes to "".
struct Case {
  std::string input;
  std::optional<std::string> expected;  // none: refused
};

// Added to a failed expectation, because the loops report the same source position for every row.
std::string describe(const Case& c) { return "input: \"" + c.input + "\""; }

// Covers both the rewriting and the refusals of the strict reading. Many rows come in pairs on
// either side of a limit, such as port 65535 and 65536, or 4294967295 and 4294967296, the last
// 32-bit address and the first number beyond it. When a rule changes, keep both sides of its pair.
TEST(NormalizeOrigin, CanonicalFormOrRefusal) {
  const Case cases[] = {
      // Trailing slashes, case and default ports.
      {"https://h", "https://h"},
      {"https://h/", "https://h"},
      {"https://h/api/v1", "https://h/api/v1"},
      {"https://h/api/v1///", "https://h/api/v1"},
      {"https://Api.H:443/", "https://api.h"},
      {"https://h:0443", "https://h"},
      {"https://h:", "https://h"},
      {"https://h:80", "https://h:80"},
      {"https://h:0", "https://h:0"},
      {"https://h:65535", "https://h:65535"},
      {"http://localhost:80", "http://localhost"},
      {"http://127.0.0.1:8080/api/", "http://127.0.0.1:8080/api"},
      // Loopback hosts for plain HTTP, after host processing.
      {"http://localhost:3000/", "http://localhost:3000"},
      {"http://LOCALHOST", "http://localhost"},
      {"http://127.9.9.9", "http://127.9.9.9"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]"},
      {"http://127.1", "http://127.0.0.1"},
      {"http://0x7f.0.0.1", "http://127.0.0.1"},
      {"http://0X7F.1", "http://127.0.0.1"},
      {"http://0177.0.0.1", "http://127.0.0.1"},
      {"http://2130706433", "http://127.0.0.1"},
      {"http://127.0.0.1.", "http://127.0.0.1"},
      {"http://127.0.0.1%2E", "http://127.0.0.1"},
      {"http://%6Cocalhost", "http://localhost"},
      {"http://h", std::nullopt},
      {"http://localhost.", std::nullopt},
      {"http://localhost.localdomain", std::nullopt},
      {"http://127.0.0.1.example", std::nullopt},
      {"http://128.0.0.1", std::nullopt},
      {"http://0x80.1", std::nullopt},
      {"http://[::2]", std::nullopt},
      {"http://[::ffff:127.0.0.1]", std::nullopt},
      {"http://[::ffff:7f00:1]", std::nullopt},
      // IPv4 forms.
      {"https://1.2.3", "https://1.2.0.3"},
      {"https://0x7F000001", "https://127.0.0.1"},
      {"https://0x", "https://0.0.0.0"},
      {"https://255.255.255.255", "https://255.255.255.255"},
      {"https://4294967295", "https://255.255.255.255"},
      {"https://4294967296", std::nullopt},
      {"https://0x100000000", std::nullopt},
      {"https://1.256.0.0", std::nullopt},
      {"https://1.2.3.256", std::nullopt},
      {"https://1.2.65536", std::nullopt},
      {"https://1.2.3.4.5", std::nullopt},
      {"https://1..2", std::nullopt},
      {"https://09.0.0.1", std::nullopt},
      {"https://a.09", std::nullopt},
      {"https://99999999999999999999999999", std::nullopt},
      {"https://1.2.3.4x", "https://1.2.3.4x"},
      // IPv6 forms.
      {"https://[2001:DB8:0:0:1:0:0:1]", "https://[2001:db8::1:0:0:1]"},
      {"https://[1:0:0:2:0:0:0:3]", "https://[1:0:0:2::3]"},
      {"https://[0:0:0:0:0:0:0:0]", "https://[::]"},
      {"https://[1:0:2:3:4:5:6:7]", "https://[1:0:2:3:4:5:6:7]"},
      {"https://[::ffff:192.168.0.1]", "https://[::ffff:c0a8:1]"},
      {"https://[0001:0002::0003]", "https://[1:2::3]"},
      {"https://[::1]:443", "https://[::1]"},
      {"https://[::1", std::nullopt},
      {"https://[::1]x", std::nullopt},
      {"https://x[::1]", std::nullopt},
      {"https://[1::2::3]", std::nullopt},
      {"https://[1:2:3:4:5:6:7:8:9]", std::nullopt},
      {"https://[1:2:3:4:5:6:7]", std::nullopt},
      {"https://[12345::]", std::nullopt},
      {"https://[::1.2.3.04]", std::nullopt},
      {"https://[::1.2.3]", std::nullopt},
      {"https://[::256.0.0.1]", std::nullopt},
      {"https://[%3A%3A1]", std::nullopt},
      {"https://[]", std::nullopt},
      // International and percent-encoded hosts.
      {"https://Bücher", "https://xn--bcher-kva"},
      {"https://b%C3%BCcher", "https://xn--bcher-kva"},
      {"https://B%c3%9cCHER.example", "https://xn--bcher-kva.example"},
      {"https://XN--BCHER-KVA", "https://xn--bcher-kva"},
      {"https://ß.de", "https://xn--zca.de"},
      {"https://\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3\xEF\xBC\x8E"
       "example",  // ＡＢＣ．example
       "https://abc.example"},
      {"https://r3---sn-abc.example", "https://r3---sn-abc.example"},
      {"https://a_b.example", "https://a_b.example"},
      {"https://xn--zz", std::nullopt},
      {"https://xn--a", std::nullopt},
      {"https://b%FCcher", std::nullopt},
      {"https://a%2Fb", std::nullopt},
      {"https://a%3A1", std::nullopt},
      {"https://a%2541", std::nullopt},
      {"https://a%zz", std::nullopt},
      {"https://a%00b", std::nullopt},
      {"https://a<b", std::nullopt},
      {"https://a^b", std::nullopt},
      {"https://a|b", std::nullopt},
      // Ports.
      {"https://h:65536", std::nullopt},
      {"https://h:99999", std::nullopt},
      {"https://h:1x", std::nullopt},
      {"https://h:-1", std::nullopt},
      {"https://a:b:c/", std::nullopt},
      {"https://h::", std::nullopt},
      {"https://:443", std::nullopt},
      // Paths: kept as written, with the URL parser's escapes added.
      {"https://h/a%2eb", "https://h/a%2eb"},
      {"https://h/a%zz", "https://h/a%zz"},
      {"https://h/a%7e", "https://h/a%7e"},
      {"https://h/\xC3\xBC", "https://h/%C3%BC"},
      {"https://h/a{b}^`\"<>|", "https://h/a%7Bb%7D%5E%60%22%3C%3E|"},
      {"https://h/a@b:c;d=e", "https://h/a@b:c;d=e"},
      {"https://h/a/%2E%2e/b", std::nullopt},
      {"https://h/.%2E", std::nullopt},
      {"https://h/.", std::nullopt},
      {"https://h/a/./", std::nullopt},
      {"https://h/%2e", std::nullopt},
      {"https://h/a%2Fb", std::nullopt},
      {"https://h/a%2fb", std::nullopt},
      {"https://h/a%5cb", std::nullopt},
      {"https://h//x", std::nullopt},
      {"https://h/a//b", std::nullopt},
      // User information, query, fragment, blanks and controls.
      {"https://u@h", std::nullopt},
      {"https://u:p@h", std::nullopt},
      {"https://h/?", std::nullopt},
      {"https://h?", std::nullopt},
      {"https://h/a?b", std::nullopt},
      {"https://h#", std::nullopt},
      {"https://h/a#b", std::nullopt},
      {"https://h/a b", std::nullopt},
      {"https://h\\a", std::nullopt},
      {"https://h/a\tb", std::nullopt},
      {"https://h/a\x7F", std::nullopt},
      {"https://h/a\xC2\x85", std::nullopt},  // U+0085
      {"https://h/a\xFF", std::nullopt},      // not UTF-8
      {" https://h", std::nullopt},
      // Schemes.
      {"ftp://h", std::nullopt},
      {"HTTPS://h", std::nullopt},
      {"https:h", std::nullopt},
      {"https:/h", std::nullopt},
      {"https://", std::nullopt},
      {"https:///h", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every failing row.
    EXPECT_EQ(normalize_origin(c.input), c.expected) << describe(c);
  }
}

// Rows that the strict test refuses or leaves alone are accepted or rewritten here: "HTTPS" as a
// scheme, "%7e" in a path, a trailing "/v1". User information, plain HTTP to other hosts and
// escaped slashes stay refused. "a%zz" goes the other way: the strict reading keeps it, this one
// refuses it.
TEST(NormalizeApiBase, ForgivingReadingOfTheConfiguredOrigin) {
  const Case cases[] = {
      {"HTTPS://h/v1/", "https://h"},
      {"https://h:443/base/v1", "https://h/base"},
      {"https://h/v1/v1", "https://h/v1"},
      {"https://h/V1", "https://h/V1"},
      {"https://h/api/v1", "https://h/api"},
      {"https://h/api/v1x", "https://h/api/v1x"},
      {"https://h:80", "https://h:80"},
      {"HTTP://LocalHost:80/", "http://localhost"},
      {"http://127.0.0.1:8080/api/v1", "http://127.0.0.1:8080/api"},
      {"https://h:", "https://h"},
      {"https://[::1]:443", "https://[::1]"},
      {"https://h/a%7e%41", "https://h/a~A"},
      {"https://h/a%25b", "https://h/a%25b"},
      {"https://h/%3f", "https://h/%3F"},
      {"https://h/a%2Cb", "https://h/a,b"},
      {"https://h/\xC3\xA9", "https://h/%C3%A9"},
      {"https://Bücher", "https://b%C3%BCcher"},
      {"https://B\xC3\x9C"
       "CHER",
       "https://b%C3%BCcher"},
      {"https://b%c3%bccher", "https://b%C3%BCcher"},
      {"https://h/a%zz", std::nullopt},
      {"https://h/a%2Fb", std::nullopt},
      {"http://h", std::nullopt},
      {"ftp://h", std::nullopt},
      {"https://u@h", std::nullopt},
      {"h", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto base = normalize_api_base(c.input);
    EXPECT_EQ(base, c.expected) << describe(c);
    if (base) {
      EXPECT_TRUE(normalize_origin(*base).has_value()) << describe(c);
    }
  }
}

// The built-in origin must already be in the form the function produces. A trailing slash, a
// default port or a final "/v1" in that constant would fail here.
TEST(NormalizeApiBase, BuiltInOriginIsCanonical) {
  EXPECT_EQ(normalize_api_base(build::kDefaultApiOrigin), std::string(build::kDefaultApiOrigin));
}

TEST(PercentDecodeStrict, DecodesOrRefuses) {
  // The "%00" row builds its expected value with a length, because a "\0" literal would convert to
  // an empty string. The last four rows cover a "%" with no digit, with one digit, and with a
  // wrong first or second digit.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"%41%62", "Ab"},
      {"a%2fb", "a/b"},
      {"%c3%A9", "\xC3\xA9"},
      {"%00", std::string(1, '\0')},
      {"%", std::nullopt},
      {"a%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%4g", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(percent_decode_strict(c.input), c.expected) << describe(c);
  }
}

TEST(PercentEncodeExcept, EscapesAllButUnreservedAndKeepSet) {
  // The sizes catch a character lost or added in the literals, where an escaped quote is easy to
  // miscount. A changed set would change the canonical text.
  EXPECT_EQ(kHostKeepSet.size(), 17u);
  EXPECT_EQ(kPathKeepSet.size(), 9u);
  // A blank becomes "%20", not "+".
  EXPECT_EQ(percent_encode_except(" ", ""), "%20");
  // Escaping works on bytes, so one two-byte character gives two escapes.
  EXPECT_EQ(percent_encode_except("\xC3\xA9", ""), "%C3%A9");
  // Unreserved characters stay even when the keep set is empty.
  EXPECT_EQ(percent_encode_except("aZ09-._~", ""), "aZ09-._~");
  // "/", ":" and "@" are in the path set; "?", "#" and "%" are not. Escaping "%" itself is what
  // lets percent_decode_strict restore the input.
  EXPECT_EQ(percent_encode_except("/a:b@c?d#e%", kPathKeepSet), "/a:b@c%3Fd%23e%25");
  // Brackets and colons must survive, or an IPv6 host with a port would no longer parse.
  EXPECT_EQ(percent_encode_except("[::1]:8080", kHostKeepSet), "[::1]:8080");
  // The explicit length keeps the leading zero byte, which would otherwise end the string. 0xFF
  // also covers bytes that are negative where char is signed.
  EXPECT_EQ(percent_encode_except(std::string("\x00\x7F\xFF", 3), kHostKeepSet), "%00%7F%FF");
}

}  // namespace
}  // namespace brackwen::ipc
