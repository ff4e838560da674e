#include "cli/update/installer_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackwen::cli {
namespace {

std::string report(const std::string& previous, const std::string& version,
                   const std::string& check, const std::string& refresh,
                   const std::string& status = "verified") {
  return R"({"Status":")" + status + R"(","PreviousVersion":")" + previous + R"(","Version":")" +
         version + R"(","UpdateCheck":")" + check + R"(","SkillRefresh":")" + refresh + R"("})";
}

constexpr char kUnverified[] =
    "The installer did not return a verified TOLVE update result. Check 'tolve --version' and "
    "'tolve runtime info --json' before retrying.";

TEST(InstallerResult, VerifiedReports) {
  struct Case {
    std::string out;
    std::string text;
  };
  const std::vector<Case> cases = {
      {report("0.2.66", "0.2.67", "updated", "confirmed"),
       "Updated TOLVE from 0.2.66 to 0.2.67.\n"},
      {report("0.2.66", "0.2.67", "updated", "unconfirmed"),
       "Updated TOLVE from 0.2.66 to 0.2.67.\nCould not confirm the latest published release.\n"},
      {report("0.2.9", "0.2.10", "updated", "confirmed"), "Updated TOLVE from 0.2.9 to 0.2.10.\n"},
      {report("0.2.67", "0.2.67", "repaired", "confirmed"), "Repaired Jcode for TOLVE 0.2.67.\n"},
      {report("0.2.67", "0.2.67", "installed-newer", "confirmed"),
       "TOLVE 0.2.67 is newer than the Skill's release. No downgrade.\n"},
      {report("0.2.67", "0.2.67", "already-current", "confirmed"), "TOLVE 0.2.67 is up to date.\n"},
      // Members the report does not read are ignored.
      {R"({"Extra":1,"Status":"verified","PreviousVersion":"1.0.0","Version":"1.0.1",)"
       R"("UpdateCheck":"updated","SkillRefresh":"confirmed"} )"
       "\n",
       "Updated TOLVE from 1.0.0 to 1.0.1.\n"},
  };
  for (const Case& c : cases) {
    auto result = map_installer_result(0, c.out, "", false);
    ASSERT_TRUE(result.ok()) << c.out << " " << result.error().message;
    EXPECT_EQ(std::get<ReplyText>(*result).text, c.text) << c.out;
  }
  auto json =
      map_installer_result(0, report("0.2.66", "0.2.67", "updated", "unconfirmed"), "", true);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(std::get<Json>(*json).dump(),
            R"({"previous_version":"0.2.66","skill_refresh":"unconfirmed","status":"updated",)"
            R"("version":"0.2.67"})");
}

TEST(InstallerResult, FailedRuns) {
  struct Case {
    std::string name;
    int exit_code;
    std::string out;
    std::string err;
    std::string code;
    std::string message;
    int exit_status;
  };
  const std::string refresh_default =
      "The TOLVE Skills failed to refresh or still point to an older release. Check your "
      "connection and Skill installation before retrying.";
  const std::vector<Case> cases = {
      {.name = "refresh failure wins over exit 0",
       .exit_code = 0,
       .out = R"({"Status":"skill-refresh-failed"})",
       .err = "npx was not found",
       .code = "skill_refresh_failed",
       .message = "Could not refresh the TOLVE Skills: npx is missing. Check the Node.js and npm "
                  "installation.",
       .exit_status = 7},
      {.name = "detail before stderr",
       .exit_code = 4,
       .out = R"({"Status":"skill-refresh-failed","Detail":"refresh did not finish within 60 s"})",
       .err = "npx was not found",
       .code = "skill_refresh_failed",
       .message = "The TOLVE Skill refresh timed out. The files may still be changing; wait before "
                  "retrying.",
       .exit_status = 7},
      {.name = "refresh failure without phrase",
       .exit_code = 1,
       .out = R"({"Status":"skill-refresh-failed","Detail":7})",
       .err = "",
       .code = "skill_refresh_failed",
       .message = refresh_default,
       .exit_status = 7},
      {.name = "recovery first",
       .exit_code = 1,
       .out = "",
       .err = "SHA-256 mismatch; Recovery is unconfirmed",
       .code = "update_recovery_unconfirmed",
       .message =
           "Recovery could not be verified. Keep the installer backups and any setup lock. Do not "
           "retry automatically.",
       .exit_status = 7},
      {.name = "rows in order",
       .exit_code = 1,
       .out = "",
       .err = "SHA-256 mismatch\nAnother TOLVE setup is running\n",
       .code = "update_failed",
       .message =
           "Another TOLVE installation is in progress. Wait for it to finish before updating. "
           "(Installer exit code: 1)",
       .exit_status = 1},
      {.name = "invalid bytes around a phrase",
       .exit_code = 2,
       .out = "",
       .err = "\xff\xfe"
              "download failed\xc3",
       .code = "update_failed",
       .message = "Could not download or verify the pinned TOLVE release. Check your connection "
                  "and package "
                  "availability. (Installer exit code: 2)",
       .exit_status = 1},
      {.name = "phrases are case-sensitive",
       .exit_code = 1,
       .out = "",
       .err = "sha-256 MISMATCH",
       .code = "update_failed",
       .message =
           "The installer could not confirm the update. Check 'tolve --version' and 'tolve runtime "
           "info --json' before retrying. (Installer exit code: 1)",
       .exit_status = 1},
      {.name = "a report beside a failing exit is ignored",
       .exit_code = 3,
       .out = report("0.2.66", "0.2.67", "updated", "confirmed"),
       .err = "",
       .code = "update_failed",
       .message =
           "The installer could not confirm the update. Check 'tolve --version' and 'tolve runtime "
           "info --json' before retrying. (Installer exit code: 3)",
       .exit_status = 1},
      {.name = "killed installer",
       .exit_code = 128 + 9,
       .out = "",
       .err = "",
       .code = "update_failed",
       .message =
           "The installer could not confirm the update. Check 'tolve --version' and 'tolve runtime "
           "info --json' before retrying. (Installer exit code: 137)",
       .exit_status = 1},
      // The hints name this platform's programs and places; the phrases they
      // answer are the installer's own.
      {.name = "Desktop still running",
       .exit_code = 1,
       .out = "",
       .err = "Desktop did not quit",
       .code = "update_failed",
       .message = "Quit TOLVE Desktop completely (on Linux, use Quit TOLVE in the tray), then "
                  "retry. (Installer exit code: 1)",
       .exit_status = 1},
      {.name = "another tolve first on PATH",
       .exit_code = 1,
       .out = "",
       .err = "different tolve on PATH",
       .code = "update_failed",
       .message = "Could not verify the installed TOLVE CLI. Run 'command -v tolve' and check "
                  "that the per-user TOLVE installation comes first on PATH. (Installer exit "
                  "code: 1)",
       .exit_status = 1},
      {.name = "Git broken",
       .exit_code = 1,
       .out = "",
       .err = "Git for Windows is damaged",
       .code = "update_failed",
       .message = "Verify or repair Git for Linux before updating TOLVE. (Installer exit code: 1)",
       .exit_status = 1},
      {.name = "not JSON",
       .exit_code = 0,
       .out = "Updated!",
       .err = "",
       .code = "update_unconfirmed",
       .message = kUnverified,
       .exit_status = 7},
      {.name = "trailing text",
       .exit_code = 0,
       .out = report("0.2.66", "0.2.67", "updated", "confirmed") + "x",
       .err = "",
       .code = "update_unconfirmed",
       .message = kUnverified,
       .exit_status = 7},
      {.name = "member twice",
       .exit_code = 0,
       .out =
           R"({"Status":"verified","Status":"verified","PreviousVersion":"0.2.66","Version":"0.2.67",)"
           R"("UpdateCheck":"updated","SkillRefresh":"confirmed"})",
       .err = "",
       .code = "update_unconfirmed",
       .message = kUnverified,
       .exit_status = 7},
      {.name = "member missing",
       .exit_code = 0,
       .out = R"({"Status":"verified","Version":"0.2.67"})",
       .err = "",
       .code = "update_unconfirmed",
       .message = kUnverified,
       .exit_status = 7},
      {.name = "not verified",
       .exit_code = 0,
       .out = report("0.2.66", "0.2.67", "updated", "confirmed", "done"),
       .err = "",
       .code = "update_unconfirmed",
       .message = kUnverified,
       .exit_status = 7},
      {.name = "odd refresh",
       .exit_code = 0,
       .out = report("0.2.66", "0.2.67", "updated", "skipped"),
       .err = "",
       .code = "update_unconfirmed",
       .message = kUnverified,
       .exit_status = 7},
      {.name = "bad version",
       .exit_code = 0,
       .out = report("0.2.66", "0.2.067", "updated", "confirmed"),
       .err = "",
       .code = "update_unconfirmed",
       .message = kUnverified,
       .exit_status = 7},
      {.name = "updated to the same",
       .exit_code = 0,
       .out = report("0.2.67", "0.2.67", "updated", "confirmed"),
       .err = "",
       .code = "update_unconfirmed",
       .message = kUnverified,
       .exit_status = 7},
      {.name = "updated downwards",
       .exit_code = 0,
       .out = report("0.2.67", "0.2.66", "updated", "confirmed"),
       .err = "",
       .code = "update_unconfirmed",
       .message = kUnverified,
       .exit_status = 7},
      {.name = "repaired across versions",
       .exit_code = 0,
       .out = report("0.2.66", "0.2.67", "repaired", "confirmed"),
       .err = "",
       .code = "update_unconfirmed",
       .message = kUnverified,
       .exit_status = 7},
      {.name = "current but unconfirmed",
       .exit_code = 0,
       .out = report("0.2.67", "0.2.67", "already-current", "unconfirmed"),
       .err = "",
       .code = "update_unconfirmed",
       .message = kUnverified,
       .exit_status = 7},
      {.name = "unknown outcome",
       .exit_code = 0,
       .out = report("0.2.67", "0.2.67", "skipped", "confirmed"),
       .err = "",
       .code = "update_unconfirmed",
       .message = kUnverified,
       .exit_status = 7},
      {.name = "current-unconfirmed",
       .exit_code = 0,
       .out = report("0.2.67", "0.2.67", "current-unconfirmed", "unconfirmed"),
       .err = "",
       .code = "update_unconfirmed",
       .message = "TOLVE 0.2.67 matches the local pin, but GitHub could not confirm the published "
                  "release. "
                  "The suite was not replaced.",
       .exit_status = 7},
      {.name = "current-unconfirmed yet confirmed",
       .exit_code = 0,
       .out = report("0.2.67", "0.2.67", "current-unconfirmed", "confirmed"),
       .err = "",
       .code = "update_unconfirmed",
       .message = kUnverified,
       .exit_status = 7},
  };
  for (const Case& c : cases) {
    auto result = map_installer_result(c.exit_code, c.out, c.err, false);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    EXPECT_EQ(result.error().exit_status, c.exit_status) << c.name;
  }
}

}  // namespace
}  // namespace brackwen::cli
