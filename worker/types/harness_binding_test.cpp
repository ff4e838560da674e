/*
 * Checks the binding reader and writer together, then the report reader, with tables of texts and
 * expected results. A binding case goes through `read_binding` and, if that succeeds,
 * `write_jcode_binding`; the written text is compared and then read again. One `expected` string
 * serves both outcomes, since a failed read yields its error message instead. The exact messages
 * are thus part of what is tested, and new wording in the shared JSON reader can fail cases here.
 */
#include "worker/types/harness_binding.h"

#include <gtest/gtest.h>

#include "local-ipc/json/struct_reader.h"

namespace brackwen::worker::jcode {
namespace {

// Parses the text as a state document, then reads its root; a parse error is returned before any
// field is looked at.
Result<Binding, Error> read_binding(std::string_view text) {
  auto document = json::parse_state_document(text);
  if (!document.ok()) return fail(std::move(document).error());
  return jcode_binding_from_value(document->root());
}

// Has each scope member written out, with nothing left to a default. Its length of 135 characters
// counts in the out-of-range case: 9 + 135 + 11 + 17 = 172 characters come before the 20-digit
// number, whose last digit is therefore the reported column 192.
constexpr std::string_view kScope =
    R"({"repo":["/r",[1,2]],"workspace":null,"endpoint":"http://127.0.0.1:9/v1","model":"m","credential_hash":"","prompt_reference_version":0})";

// Joins the pieces as raw text with no check, so a case can put in a malformed scope or session.
std::string with_scope(std::string_view scope, std::string_view session = "null") {
  return R"({"scope":)" + std::string(scope) + R"(,"session":)" + std::string(session) + "}";
}

TEST(HarnessBinding, ReadsAndWritesExactly) {
  struct Case {
    std::string text;
    std::string expected;  // the written binding, or the reading error
  };
  // Expected for the first two inputs, one with an array for the scope and one with an array for
  // the binding, because the writer gives objects with absent members filled in.
  const std::string plain = with_scope(kScope);
  const Case cases[] = {
      {R"({"scope":[["/r",[1,2]],null,"http://127.0.0.1:9/v1","m"]})", plain},
      {R"([{"repo":["/r",[1,2]],"endpoint":"http://127.0.0.1:9/v1","model":"m"},null])", plain},
      {with_scope(
           R"({"repo":["/r",[18446744073709551615,0]],"workspace":["/w\u0001",[3,4]],"endpoint":"e","model":"m","credential_hash":"h","prompt_reference_version":255})",
           R"({"snapshot":{"id":"s","a":-1},"journal":[{"z":1,"b":[true]},null],"prompts":[["{0123ABCD-0000-4000-8000-00000000000F}","p"],{"id":"urn:uuid:0123abcd-0000-4000-8000-00000000000f","text":"q"},["0123abcd000040008000ffffffffffff","r"]]})"),
       with_scope(
           R"({"repo":["/r",[18446744073709551615,0]],"workspace":["/w\u0001",[3,4]],"endpoint":"e","model":"m","credential_hash":"h","prompt_reference_version":255})",
           R"({"snapshot":{"a":-1,"id":"s"},"journal":[{"b":[true],"z":1},null],"prompts":[{"id":"0123abcd-0000-4000-8000-00000000000f","text":"p"},{"id":"0123abcd-0000-4000-8000-00000000000f","text":"q"},{"id":"0123abcd-0000-4000-8000-ffffffffffff","text":"r"}]})")},
      {with_scope(kScope, R"({"snapshot":null,"journal":[]})"),
       with_scope(kScope, R"({"snapshot":null,"journal":[],"prompts":[]})")},
      {with_scope(kScope, R"({"snapshot":null,"journal":null})"),
       "invalid type: null, expected a sequence"},
      {with_scope(kScope, R"({"snapshot":null,"journal":[],"prompts":null})"),
       "invalid type: null, expected a sequence"},
      {with_scope(kScope, R"({"journal":[]})"), "missing field `snapshot`"},
      {with_scope(kScope, R"({"snapshot":{"n":18446744073709551616},"journal":[]})"),
       "number out of range at line 1 column 192"},
      {with_scope(kScope, R"({"snapshot":1,"journal":[],"prompts":[["1234","p"]]})"),
       "invalid value: string, expected a UUID string"},
      {with_scope(R"({"repo":"/r","endpoint":"e","model":"m"})"),
       "invalid type: string, expected a tuple of size 2"},
      {with_scope(R"({"repo":["/r",[1]],"endpoint":"e","model":"m"})"),
       "invalid length 1, expected a tuple of size 2"},
      {with_scope(R"({"repo":["/r",[1,2,3]],"endpoint":"e","model":"m"})"),
       "invalid length 3, expected fewer elements in array"},
      {with_scope(R"({"repo":["/r",[-1,2]],"endpoint":"e","model":"m"})"),
       "invalid value: integer `-1`, expected u64"},
      {with_scope(R"({"repo":["/r",[1.5,2]],"endpoint":"e","model":"m"})"),
       "invalid type: floating point `1.5`, expected u64"},
      {with_scope(R"({"repo":["/r",[1,2]],"workspace":[],"endpoint":"e","model":"m"})"),
       "invalid length 0, expected a tuple of size 2"},
      {with_scope(R"({"repo":["/r",[1,2]],"model":"m"})"), "missing field `endpoint`"},
      {with_scope(
           R"({"repo":["/r",[1,2]],"endpoint":"e","model":"m","prompt_reference_version":256})"),
       "invalid value: integer `256`, expected u8"},
      {with_scope(R"([["/r",[1,2]],null,"e"])"),
       "invalid length 3, expected struct Scope with 6 elements"},
      {R"({"scope":)" + std::string(kScope) + R"(,"extra":1})",
       "unknown field `extra`, expected `scope` or `session`"},
      {"[" + std::string(kScope) + "]",
       "invalid length 1, expected struct Binding with 2 elements"},
      {"null", "invalid type: null, expected struct Binding"},
  };
  for (const Case& c : cases) {
    const auto read = read_binding(c.text);
    const std::string got = read.ok() ? write_jcode_binding(*read).value() : read.error().message;
    EXPECT_EQ(got, c.expected) << c.text;
    if (read.ok()) {
      // What was written has to read back as an equal binding, so the changed key order and UUID
      // spelling lose nothing.
      EXPECT_EQ(read_binding(got).value(), *read) << got;
    }
  }
}

// Byte 0xFF occurs in no UTF-8 text, so appending the path fails and the writer passes that error
// on.
TEST(HarnessBinding, AWriteFailsOnAPathWithNoUnicodeForm) {
  Binding binding;
  binding.scope.repo.path = "/r\xff";
  EXPECT_FALSE(write_jcode_binding(binding).ok());
}

// A report has to be the whole output: a final newline and an unknown member pass, while a second
// value, a log line, a missing or repeated member and null are refused. The array form needs
// exactly four elements.
TEST(HarnessReport, ReadsTheWholeOutput) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"session_id":"s","provider":"p","model":"m","text":"t","usage":{"in":[1]}})"
       "\n",
       true},
      {R"(["s","p","m","t"])", true},
      {R"(["s","p","m"])", false},
      {R"(["s","p","m","t","u"])", false},
      {R"({"session_id":"s","provider":"p","model":"m"})", false},
      {R"({"session_id":"s","provider":"p","model":"m","text":null})", false},
      {R"({"session_id":"s","provider":"p","model":"m","model":"m","text":"t"})", false},
      {R"({"session_id":"s","provider":"p","model":"m","text":"t"} {})", false},
      {"{\"session_id\":\"s\",\"provider\":\"p\",\"model\":\"m\",\"text\":\"t\"}\nlog line", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_jcode_report(c.text).ok(), c.ok) << c.text;
  // Shows that array elements are assigned in the order session id, provider, model, text.
  EXPECT_EQ(parse_jcode_report(R"(["s","p","m","t"])").value(), (Report{"s", "p", "m", "t"}));
}

}  // namespace
}  // namespace brackwen::worker::jcode
