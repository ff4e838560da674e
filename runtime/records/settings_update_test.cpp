/*
 * Checks which settings bodies are accepted and that differing spellings are written in the one
 * fixed form. Three constants hold the same six members: in order, reversed, and as the expected
 * output. Small helpers wrap them, add a member or swap one value, so a case can differ from a
 * good body in a single point. The writing test also reads its output back and compares the
 * records.
 */
#include "runtime/records/settings_update.h"

#include <gtest/gtest.h>

#include "testing/json_test_support.h"

namespace brackwen::records {

using namespace json;
namespace {

using json::testing::expect_read_cases;
using json::testing::ReadCase;

constexpr std::string_view kSix =
    R"("name":"Scout","introduction":"Hi","newMessages":"all","replyPolicy":"mentions",)"
    R"("lazyLoading":true,"contextMessages":20)";
constexpr std::string_view kSixReversed =
    R"("contextMessages":20,"lazyLoading":true,"replyPolicy":"mentions","newMessages":"all",)"
    R"("introduction":"Hi","name":"Scout")";
constexpr std::string_view kWritten =
    R"({"name":"Scout","introduction":"Hi","newMessages":"all","replyPolicy":"mentions",)"
    R"("lazyLoading":true,"contextMessages":20})";

std::string body(std::string_view members) { return "{" + std::string(members) + "}"; }
std::string six_and(std::string_view more) {
  return body(std::string(kSix) + "," + std::string(more));
}
// The six members with one value replaced.
std::string six_with(std::string_view name, std::string_view value) {
  std::string members(kSix);
  // The 3 counts two quotes and the colon, so `at` is where the value starts: `name` is found at
  // 0, and 0 + 4 + 3 = 7 is the opening quote of `"Scout"`. The name must be one of the six, as
  // the result of `find` is not checked.
  const std::size_t at = members.find("\"" + std::string(name) + "\":") + name.size() + 3;
  // The value ends at the next comma, which works because no value in `kSix` holds one; the last
  // member runs to the end of the text.
  const std::size_t end = members.find_first_of(",", at);
  members.replace(at, (end == std::string::npos ? members.size() : end) - at, value);
  return body(members);
}

TEST(ReadSettingsUpdate, Table) {
  // `expected` must be a complete settings object: null, an array, `{}` or one with a further
  // member is refused. As an array, the update needs six elements and may hold `expected` as a
  // seventh. A negative count and an empty name read, because only kinds and the signed 64-bit
  // range are checked here.
  const ReadCase cases[] = {
      {body(kSix), true},
      {body(kSixReversed), true},
      {six_and(R"("expected":null)"), false},
      {six_and(R"("expected":[])"), false},
      {six_and(R"("expected":"x")"), false},
      {six_and(R"("expected":{})"), false},
      {six_and(R"("expected":)" + body(kSixReversed)), true},
      {six_and(R"("expected":)" + body(std::string(kSix) + R"(,"expected":{})")), false},
      {six_and(R"("expected":)" + body(std::string(kSix) + R"(,"name":"x")")), false},
      {six_and(R"("expected":["Scout","Hi","all","mentions",true,20])"), false},
      {six_and(R"("description":"x")"), false},
      {six_and(R"("name":"again")"), false},
      {six_with("contextMessages", "-3"), true},
      {six_with("contextMessages", "2.0"), false},
      {six_with("contextMessages", R"("20")"), false},
      {six_with("contextMessages", "9223372036854775808"), false},
      {six_with("contextMessages", "-9223372036854775808"), true},
      {six_with("lazyLoading", R"("false")"), false},
      {six_with("lazyLoading", "false"), true},
      {six_with("name", "null"), false},
      {six_with("replyPolicy", "1"), false},
      {six_with("name", R"("")"), true},
      {body(R"("name":"Scout","introduction":"Hi","newMessages":"all","replyPolicy":"m",)"
            R"("lazyLoading":true)"),
       false},
      {R"(["Scout","Hi","all","mentions",true,20])", true},
      {R"(["Scout","Hi","all","mentions",true,20,null])", false},
      {R"(["Scout","Hi","all","mentions",true,20,)" + body(kSix) + "]", true},
      {R"(["Scout","Hi","all","mentions",true,20,)" + body(kSix) + ",1]", false},
      {R"(["Scout","Hi","all","mentions",true])", false},
  };
  expect_read_cases(read_settings_update, cases);
}

TEST(WriteAgentSettings, Bytes) {
  struct Case {
    std::string body;
    std::string written;
  };
  const Case cases[] = {
      {body(kSixReversed), std::string(kWritten)},
      {R"(["Scout","Hi","all","mentions",true,20])", std::string(kWritten)},
      {R"(  {"replyPolicy" : "mentions", "name":"Sc\u006fut","introduction":"Hi",)"
       R"("newMessages":"all","lazyLoading":true,"contextMessages":20} )",
       std::string(kWritten)},
      {six_and(R"("expected":)" + body(kSixReversed)),
       std::string(kWritten.substr(0, kWritten.size() - 1)) + R"(,"expected":)" +
           std::string(kWritten) + "}"},
      {six_with("contextMessages", "-3"),
       std::string(kWritten.substr(0, kWritten.size() - 3)) + "-3}"},
      {six_with("lazyLoading", "false"),
       R"({"name":"Scout","introduction":"Hi","newMessages":"all","replyPolicy":"mentions",)"
       R"("lazyLoading":false,"contextMessages":20})"},
      {six_with("name", R"("a\nb\"c\u00e9\u0001\\\/")"),
       "{\"name\":\"a\\nb\\\"c\xc3\xa9\\u0001\\\\/\",\"introduction\":\"Hi\","
       "\"newMessages\":\"all\",\"replyPolicy\":\"mentions\",\"lazyLoading\":true,"
       "\"contextMessages\":20}"},
  };
  for (const Case& c : cases) {
    auto update = read_settings_update(c.body);
    ASSERT_TRUE(update.ok()) << c.body << " -> " << update.error().message;
    auto written = write_agent_settings(*update);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, c.written) << c.body;
    auto again = read_settings_update(*written);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *update);
  }
}

TEST(WriteAgentSettings, RefusesTextThatIsNotUtf8) {
  SettingsUpdate update;
  // The byte 0xFF occurs in no valid UTF-8 text, so it is put straight into the record and not
  // read from a body.
  update.settings.name = "\xff";
  EXPECT_FALSE(write_agent_settings(update).ok());
}

}  // namespace
}  // namespace brackwen::records
