/*
 * Pins down which JSON the access readers accept and which records come out. The tables only
 * compare success or failure, so separate checks compare whole records, the chosen form and the
 * error message. Request cases go in as text, while the cases for Prepared pass through an
 * adapter, because that reader takes a parsed value.
 */
#include "runtime/records/access.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/json_test_support.h"

namespace brackwen::records {

using namespace json;
namespace {

using json::testing::expect_read_cases;
using json::testing::ReadCase;
using json::testing::via_generic_value;

// Pastes the options in as raw text, so repeated names and wrong types reach the reader just as
// written. A JSON object built in code would merge two "id" members into one.
std::string request_with(std::string_view options) {
  return R"({"options":)" + std::string(options) + R"(,"mode":"read"})";
}

TEST(ReadAccessRequest, Table) {
  // The revision cases mark the edges of an unsigned 64-bit integer: 18446744073709551615 passes
  // and one more fails, as do -1, 1.5, 1e3 and "7". The request itself may be an array, but its
  // options may not. "mode" has to be text, yet its value isn't checked here, so "anything"
  // passes.
  const ReadCase cases[] = {
      {request_with(R"({"id":"a1"})"), true},
      {R"({"mode":"read","options":{"id":"a1"}})", true},
      {request_with(R"({"id":"a1","connectionId":"agtc_1","expectedRevision":7})"), true},
      {request_with(R"({"expectedRevision":0,"connectionId":"c","id":"a1"})"), true},
      {request_with(R"({"id":"a1","connectionId":"c","expectedRevision":18446744073709551615})"),
       true},
      {request_with(R"({"id":"a1","connectionId":"c"})"), false},
      {request_with(R"({"id":"a1","other":1})"), false},
      {request_with(R"({"id":"a1","connectionId":"c","expectedRevision":7,"other":1})"), false},
      {request_with(R"({"id":"a1","connectionId":"c","expectedRevision":-1})"), false},
      {request_with(R"({"id":"a1","connectionId":"c","expectedRevision":1.5})"), false},
      {request_with(R"({"id":"a1","connectionId":"c","expectedRevision":1e3})"), false},
      {request_with(R"({"id":"a1","connectionId":"c","expectedRevision":"7"})"), false},
      {request_with(R"({"id":"a1","connectionId":"c","expectedRevision":18446744073709551616})"),
       false},
      {request_with(R"({"id":"a1","connectionId":"c","expectedRevision":null})"), false},
      {request_with(R"({"id":"a1","id":"a1"})"), false},
      {request_with(R"({"id":"a1","id":"a1","connectionId":"c","expectedRevision":7})"), false},
      {request_with(R"({"id":null})"), false},
      {request_with(R"({"id":1})"), false},
      {request_with(R"({})"), false},
      {request_with(R"(["a1"])"), false},
      {request_with(R"(["a1","c",7])"), false},
      {request_with(R"(null)"), false},
      {request_with(R"("a1")"), false},
      {R"([{"id":"a1"},"read"])", true},
      {R"([{"id":"a1"}])", false},
      {R"([{"id":"a1"},"read",1])", false},
      {R"({"options":{"id":"a1"},"mode":"read","extra":true})", false},
      {R"({"options":{"id":"a1"}})", false},
      {R"({"options":{"id":"a1"},"mode":null})", false},
      {R"({"options":{"id":"a1"},"mode":"read","mode":"read"})", false},
      {R"({"mode":"read"})", false},
      {R"({"options":{"id":"a1"},"mode":"anything"})", true},
  };
  expect_read_cases(read_access_request, cases);
}

TEST(ReadAccessRequest, ChoosesTheForm) {
  // "mode" comes before "options" here, the reverse of the field list, which shows that named
  // members may come in either order.
  auto current = read_access_request(R"({"mode":"none","options":{"id":"a1"}})");
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(*current, (AccessRequest{{AccessTarget::Current{"a1"}}, "none"}));

  auto expected = read_access_request(
      request_with(R"({"id":"a1","connectionId":"agtc_1","expectedRevision":7})"));
  ASSERT_TRUE(expected.ok());
  // Comparing the whole target also checks the form, since variants holding different alternatives
  // are unequal.
  EXPECT_EQ(expected->options, (AccessTarget{AccessTarget::Expected{"a1", "agtc_1", 7}}));

  // Calls the target reader directly, so that the message compared is its own and not one seen
  // through the enclosing request.
  auto neither = read_json_text(R"({"id":"a1","connectionId":"c"})", read_access_target);
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().message, kNoAccessTargetMessage);
}

TEST(PreparedFromJsonValue, Table) {
  // The last three members may be left out but not be null. Paths are taken as they stand, so an
  // empty "repo" and a relative "stateDir" pass. An array needs at least the four required values
  // and at most seven.
  const ReadCase cases[] = {
      {R"({"id":"a1","repo":"/r","stateDir":"/s","baseline":"main"})", true},
      {R"({"id":"a1","repo":"/r","stateDir":"/s"})", false},
      {R"({"id":"a1","repo":"/r","stateDir":"/s","baseline":"main","more":[1]})", true},
      {R"({"id":"a1","repo":"/r","stateDir":"/s","baseline":"main","enrollmentPending":null})",
       false},
      {R"({"id":"a1","repo":"/r","stateDir":"/s","baseline":"main","connectionId":null})", false},
      {R"({"id":"a1","repo":"/r","stateDir":"/s","baseline":"main","deviceId":5})", false},
      {R"({"id":"a1","repo":null,"stateDir":"/s","baseline":"main"})", false},
      {R"({"id":"a1","repo":"","stateDir":"relative dir","baseline":""})", true},
      {R"(["a1","/r","/s","main"])", true},
      {R"(["a1","/r","/s","main","agtc_1","dev_1",true])", true},
      {R"(["a1","/r","/s"])", false},
      {R"(["a1","/r","/s","main","agtc_1","dev_1",true,null])", false},
      {R"("a1")", false},
      {R"(null)", false},
  };
  expect_read_cases(via_generic_value(prepared_from_json_value), cases);

  // The object and the four-element array must give the same record, with both identifiers empty
  // and the flag false.
  const Prepared four{"a1", "/r", "/s", "main", "", "", false};
  for (std::string_view text : {R"({"id":"a1","repo":"/r","stateDir":"/s","baseline":"main"})",
                                R"(["a1","/r","/s","main"])"}) {
    auto prepared = via_generic_value(prepared_from_json_value)(text);
    ASSERT_TRUE(prepared.ok()) << text;
    EXPECT_EQ(*prepared, four);
  }
  // "/r b" checks that a space in a path survives, and the final true that the last position
  // reaches enrollment_pending rather than leaving its default.
  auto full = via_generic_value(prepared_from_json_value)(
      R"(["a1","/r b","/s","main","agtc_1","dev_1",true])");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, (Prepared{"a1", "/r b", "/s", "main", "agtc_1", "dev_1", true}));
}

}  // namespace
}  // namespace brackwen::records
