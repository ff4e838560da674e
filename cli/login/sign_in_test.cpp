/*
 * Checks the device sign-in readers, the profile printer, the query encoder and the page opener
 * with fixed inputs. The reader tests feed whole JSON bodies and look at success or failure; the
 * session test hands its parsed user on to the printer, so one body covers both directions. The
 * opener test writes a small shell script, runs it through open_url_in_browser and reads back the
 * log the script leaves.
 */
#include "cli/login/sign_in.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "cli/output/json_text.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace brackwen::cli {
namespace {

TEST(DeviceGrant, Reading) {
  const std::string good =
      R"({"device_code":"d","user_code":"u","verification_uri":"https://x","expires_in":120,"interval":1,"extra":[1]})";
  EXPECT_TRUE(parse_device_grant_json(good + "\r\n\t ").ok());
  // One broken rule per body: interval missing, written as 5.0, negative, a null device code, a
  // member given twice, text after the object, and an array at the top.
  const std::string bad[] = {
      R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":120})",
      R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":120,"interval":5.0})",
      R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":120,"interval":-1})",
      R"({"device_code":null,"user_code":"u","verification_uri":"v","expires_in":1,"interval":1})",
      R"({"device_code":"d","device_code":"e","user_code":"u","verification_uri":"v","expires_in":1,"interval":1})",
      good + " x",
      "[]",
  };
  for (const std::string& body : bad) EXPECT_FALSE(parse_device_grant_json(body).ok()) << body;
  std::string deep =
      R"({"device_code":"d","user_code":"u","verification_uri":"v","expires_in":1,"interval":1,"x":)";
  // The object is level 1 and the 128 arrays inside it reach level 129, one past the limit,
  // although the member holding them is undeclared.
  deep += std::string(128, '[') + std::string(128, ']') + "}";
  EXPECT_FALSE(parse_device_grant_json(deep).ok());
}

TEST(DeviceSession, ReadingAndProfile) {
  auto session = parse_device_session_json(
      R"({"token":"t","expires_at":"2026-03-01T12:00:00+02:00","user":{"id":"usr_1",)"
      R"("display_name":"Ann","email":"a@x","status":"active","avatar_url":null}})");
  ASSERT_TRUE(session.ok());
  // A null picture reads as an absent one, so the printed profile below has no avatar_url.
  EXPECT_FALSE(session->user.avatar_url.has_value());
  EXPECT_EQ(*write_json_compact(serialize_human_profile(session->user)),
            R"({"display_name":"Ann","email":"a@x","id":"usr_1","status":"active"})");
  // Noon at +02:00 is 10:00 UTC, so the offset has to be subtracted to reach this number.
  EXPECT_EQ(session->expires_at.time_since_epoch(), std::chrono::seconds(1772359200));
  // Null is accepted for avatar_url but not for email, which is required.
  EXPECT_FALSE(parse_device_session_json(
                   R"({"token":"t","expires_at":"2026-03-01T12:00:00Z","user":{"id":"usr_1",)"
                   R"("display_name":"Ann","email":null,"status":"active"}})")
                   .ok());
}

TEST(QueryPairs, FormEncoding) {
  // "name" is not a kept option and "before" is empty, so both drop out.
  EXPECT_EQ(
      serialize_query_pairs({{"limit", "50"}, {"cursor", "abc"}, {"name", "x"}, {"before", ""}}),
      "cursor=abc&limit=50");
  // A space turns into "+", while "~" is escaped and "*" is not.
  EXPECT_EQ(serialize_query_pairs({{"cursor", "a b/c~*"}}), "cursor=a+b%2Fc%7E*");
  EXPECT_EQ(serialize_query_pairs({{"limit", "+5"}}), "limit=%2B5");
  EXPECT_EQ(serialize_query_pairs({{"name", "x"}, {"limit", ""}}), "");
}

TEST(Browser, OnlyPlainWebPagesInNormalisedForm) {
  EXPECT_EQ(browser_url("HTTPS://Example.COM"), "https://example.com/");
  // The default port of the scheme is dropped; 8080 in the next case stays.
  EXPECT_EQ(browser_url("https://example.com:443/a?b=1"), "https://example.com/a?b=1");
  EXPECT_EQ(browser_url("http://127.0.0.1:8080/device"), "http://127.0.0.1:8080/device");
  EXPECT_EQ(browser_url("https://user:pw@example.com/"), std::nullopt);
  EXPECT_EQ(browser_url("https://user@example.com/"), std::nullopt);
  EXPECT_EQ(browser_url("file:///etc/passwd"), std::nullopt);
  EXPECT_EQ(browser_url("javascript:alert(1)"), std::nullopt);
}

TEST(Browser, RunsTheOpenerWithTheUrlAsItsOnlyArgument) {
  testing::TempDir dir;
  const auto opener = dir.path() / "opener";
  const auto log = dir.path() / "log";
  {
    // The inner block closes the script before it is run; Linux refuses to execute a file still
    // open for writing.
    std::ofstream script(opener);
    // Written beside and moved into place, so that the log appears whole.
    script << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << log.string() << ".new' && mv '"
           << log.string() << ".new' '" << log.string() << "'\n";
  }
  ::chmod(opener.c_str(), 0700);
  // True means the opener was started, not that it has finished, so the log is awaited before it
  // is read.
  ASSERT_TRUE(open_url_in_browser("HTTPS://Example.com", opener));
  ::brackwen::testing::eventually([&] { return std::filesystem::exists(log); });
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "1|https://example.com/");
  EXPECT_FALSE(open_url_in_browser("https://example.com", dir.path() / "missing"));
  // The opener exists here, so the refusal comes from the scheme.
  EXPECT_FALSE(open_url_in_browser("ftp://example.com", opener));
}

}  // namespace
}  // namespace brackwen::cli
