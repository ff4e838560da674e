/*
 * Checks version parsing and the pid and protocol rules on hand-made JSON, without a socket.
 */
#include "cli/transport/identity_check.h"

#include <gtest/gtest.h>

namespace brackwen::cli {
namespace {

TEST(IsDottedVersion, Table) {
  // 4294967295 is the largest 32-bit value and passes; one more in the same place fails.
  const std::pair<const char*, bool> cases[] = {
      {"0.2.67", true}, {"00.002.0067", true}, {"4294967295.0.0", true}, {"4294967296.0.0", false},
      {"1.2", false},   {"1.2.3.4", false},    {"1.2.a", false},         {"1..3", false},
      {"", false},      {"+1.2.3", false},     {"1.2.3 ", false},        {".1.2", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_dotted_version(text), expected) << text;
}

TEST(CheckDaemonIdentity, PidRangeAndNumberForms) {
  auto identity = [](const std::string& pid) {
    return Json::parse(R"({"pid":)" + pid + R"(,"protocol":1,"instance":"i","version":"1.2.3"})");
  };
  EXPECT_TRUE(check_daemon_identity(identity("42"), 42).ok());
  EXPECT_EQ(check_daemon_identity(identity("42.0"), 42).error().code, "untrusted_daemon_peer");
  EXPECT_EQ(check_daemon_identity(identity("-42"), 42).error().code, "untrusted_daemon_peer");
  // An array has no members, so its pid reads as null and counts as a mismatch.
  EXPECT_EQ(check_daemon_identity(Json::parse("[42]"), 42).error().code, "untrusted_daemon_peer");
  // The reported pid is one above the server's, so the mismatch is found before the range rule is
  // reached.
  EXPECT_EQ(
      check_daemon_identity(identity("2147483648"), static_cast<pid_t>(2147483647)).error().code,
      "untrusted_daemon_peer");
  // The pid matches here, so the check goes on to the protocol, which is a string.
  auto protocol_text = Json::parse(R"({"pid":42,"protocol":"1","instance":"i","version":"1.2.3"})");
  EXPECT_EQ(check_daemon_identity(protocol_text, 42).error().code, "daemon_incompatible");
}

}  // namespace
}  // namespace brackwen::cli
