/*
 * Checks map_installer_result through its public signature with two tables, one of accepted
 * reports and one of failures. The rows feed in an exit code, standard output and standard error
 * as plain strings, so no installer is run. Expected messages are compared in full, which means
 * that a change of wording, table order or error status in the mapping has to be matched here.
 */
#include "cli/update/installer_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackwen::cli {
namespace {

// Builds a report in the installer's member names. The status comes last so that its default
// serves the usual case, and a row such as "not verified" can replace it with "done".
std::string report(const std::string& previous, const std::string& version,
                   const std::string& check, const std::string& refresh,
                   const std::string& status = "verified") {
  // The arguments are joined in without escaping, so a quote or backslash in one of them would
  // change or break the JSON.
  return R"({"Status":")" + status + R"(","PreviousVersion":")" + previous + R"(","Version":")" +
         version + R"(","UpdateCheck":")" + check + R"(","SkillRefresh":")" + refresh + R"("})";
}

// A separate copy of the text, because the constant of the same name in the implementation sits in
// an unnamed namespace. Both have to change together.
constexpr char kUnverified[] =
    "The installer did not return a verified TOLVE update result. Check 'tolve --version' and "
    "'tolve runtime info --json' before retrying.";

TEST(InstallerResult, VerifiedReports) {
  struct Case {
    std::string out;
    std::string text;
  };
  // Covers the four outcome words that can succeed. The step from 0.2.9 to 0.2.10 would fail if
  // versions were compared as text, and the unconfirmed update shows the second line being added
  // to the message. The last row also has white space after the object, which the strict parser
  // accepts.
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
    // Has to be an ASSERT: the next line dereferences the result, which holds a reply only on
    // success.
    ASSERT_TRUE(result.ok()) << c.out << " " << result.error().message;
    // std::get throws when the reply holds another alternative, so this also checks that a call
    // without `json` yields text.
    EXPECT_EQ(std::get<ReplyText>(*result).text, c.text) << c.out;
  }
  // The same report as the second row above, now with `json` set: the unconfirmed refresh becomes
  // a member instead of an extra line.
  auto json =
      map_installer_result(0, report("0.2.66", "0.2.67", "updated", "unconfirmed"), "", true);
  ASSERT_TRUE(json.ok());
  // Comparing the dumped text fixes the member names, their order and the absence of further
  // members. It also shows that "status" holds the outcome "updated", not "verified".
  EXPECT_EQ(std::get<Json>(*json).dump(),
            R"({"previous_version":"0.2.66","skill_refresh":"unconfirmed","status":"updated",)"
            R"("version":"0.2.67"})");
}

TEST(InstallerResult, FailedRuns) {
  // `exit_code`, `out` and `err` are the input; `code`, `message` and `exit_status` are what the
  // error must hold.
  struct Case {
    std::string name;
    // The installer's own exit code, not to be confused with `exit_status`: a row can put in 4 and
    // expect 7.
    int exit_code;
    std::string out;
    std::string err;
    std::string code;
    std::string message;
    // The status carried by the CliError: 1 for "update_failed", and 7 for the refresh, recovery
    // and unconfirmed errors in this table.
    int exit_status;
  };
  const std::string refresh_default =
      "The TOLVE Skills failed to refresh or still point to an older release. Check your "
      "connection and Skill installation before retrying.";
  // The early rows fix precedence: refresh status before exit code, Detail before standard error,
  // recovery before other phrases, then table order. In "detail before stderr" both texts hold a
  // known phrase, so the timeout message proves which one was searched. The rows from "not JSON"
  // on exit with 0 and expect "update_unconfirmed", mostly by spoiling one property of a good
  // report: "0.2.067" has a leading zero, and "member twice" repeats a member with the same value,
  // which the strict parser still refuses.
  const std::vector<Case> cases = {
      {"refresh failure wins over exit 0", 0, R"({"Status":"skill-refresh-failed"})",
       "npx was not found", "skill_refresh_failed",
       "Could not refresh the TOLVE Skills: npx is missing. Check the Node.js and npm "
       "installation.",
       7},
      {"detail before stderr", 4,
       R"({"Status":"skill-refresh-failed","Detail":"refresh did not finish within 60 s"})",
       "npx was not found", "skill_refresh_failed",
       "The TOLVE Skill refresh timed out. The files may still be changing; wait before retrying.",
       7},
      {"refresh failure without phrase", 1, R"({"Status":"skill-refresh-failed","Detail":7})", "",
       "skill_refresh_failed", refresh_default, 7},
      {"recovery first", 1, "", "SHA-256 mismatch; Recovery is unconfirmed",
       "update_recovery_unconfirmed",
       "Recovery could not be verified. Keep the installer backups and any setup lock. Do not "
       "retry automatically.",
       7},
      {"rows in order", 1, "", "SHA-256 mismatch\nAnother TOLVE setup is running\n",
       "update_failed",
       "Another TOLVE installation is in progress. Wait for it to finish before updating. "
       "(Installer exit code: 1)",
       1},
      {"invalid bytes around a phrase", 2, "",
       "\xff\xfe"
       "download failed\xc3",
       "update_failed",
       "Could not download or verify the pinned TOLVE release. Check your connection and package "
       "availability. (Installer exit code: 2)",
       1},
      {"phrases are case-sensitive", 1, "", "sha-256 MISMATCH", "update_failed",
       "The installer could not confirm the update. Check 'tolve --version' and 'tolve runtime "
       "info --json' before retrying. (Installer exit code: 1)",
       1},
      {"a report beside a failing exit is ignored", 3,
       report("0.2.66", "0.2.67", "updated", "confirmed"), "", "update_failed",
       "The installer could not confirm the update. Check 'tolve --version' and 'tolve runtime "
       "info --json' before retrying. (Installer exit code: 3)",
       1},
      {"killed installer", 128 + 9, "", "", "update_failed",
       "The installer could not confirm the update. Check 'tolve --version' and 'tolve runtime "
       "info --json' before retrying. (Installer exit code: 137)",
       1},
      // The hints name this platform's programs and places; the phrases they
      // answer are the installer's own.
      {"Desktop still running", 1, "", "Desktop did not quit", "update_failed",
       "Quit TOLVE Desktop completely (on Linux, use Quit TOLVE in the tray), then retry. "
       "(Installer exit code: 1)",
       1},
      {"another tolve first on PATH", 1, "", "different tolve on PATH", "update_failed",
       "Could not verify the installed TOLVE CLI. Run 'command -v tolve' and check that the "
       "per-user TOLVE installation comes first on PATH. (Installer exit code: 1)",
       1},
      {"Git broken", 1, "", "Git for Windows is damaged", "update_failed",
       "Verify or repair Git for Linux before updating TOLVE. (Installer exit code: 1)", 1},
      {"not JSON", 0, "Updated!", "", "update_unconfirmed", kUnverified, 7},
      {"trailing text", 0, report("0.2.66", "0.2.67", "updated", "confirmed") + "x", "",
       "update_unconfirmed", kUnverified, 7},
      {"member twice", 0,
       R"({"Status":"verified","Status":"verified","PreviousVersion":"0.2.66","Version":"0.2.67",)"
       R"("UpdateCheck":"updated","SkillRefresh":"confirmed"})",
       "", "update_unconfirmed", kUnverified, 7},
      {"member missing", 0, R"({"Status":"verified","Version":"0.2.67"})", "", "update_unconfirmed",
       kUnverified, 7},
      {"not verified", 0, report("0.2.66", "0.2.67", "updated", "confirmed", "done"), "",
       "update_unconfirmed", kUnverified, 7},
      {"odd refresh", 0, report("0.2.66", "0.2.67", "updated", "skipped"), "", "update_unconfirmed",
       kUnverified, 7},
      {"bad version", 0, report("0.2.66", "0.2.067", "updated", "confirmed"), "",
       "update_unconfirmed", kUnverified, 7},
      {"updated to the same", 0, report("0.2.67", "0.2.67", "updated", "confirmed"), "",
       "update_unconfirmed", kUnverified, 7},
      {"updated downwards", 0, report("0.2.67", "0.2.66", "updated", "confirmed"), "",
       "update_unconfirmed", kUnverified, 7},
      {"repaired across versions", 0, report("0.2.66", "0.2.67", "repaired", "confirmed"), "",
       "update_unconfirmed", kUnverified, 7},
      {"current but unconfirmed", 0, report("0.2.67", "0.2.67", "already-current", "unconfirmed"),
       "", "update_unconfirmed", kUnverified, 7},
      {"unknown outcome", 0, report("0.2.67", "0.2.67", "skipped", "confirmed"), "",
       "update_unconfirmed", kUnverified, 7},
      {"current-unconfirmed", 0, report("0.2.67", "0.2.67", "current-unconfirmed", "unconfirmed"),
       "", "update_unconfirmed",
       "TOLVE 0.2.67 matches the local pin, but GitHub could not confirm the published release. "
       "The suite was not replaced.",
       7},
      {"current-unconfirmed yet confirmed", 0,
       report("0.2.67", "0.2.67", "current-unconfirmed", "confirmed"), "", "update_unconfirmed",
       kUnverified, 7},
  };
  // Runs without `json`; the error paths do not depend on that flag.
  for (const Case& c : cases) {
    auto result = map_installer_result(c.exit_code, c.out, c.err, false);
    // Stops the test at a run wrongly taken as successful, since there would be no error to read
    // below. The streamed name tells which row failed.
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
    EXPECT_EQ(result.error().message, c.message) << c.name;
    // Checked apart from the code, because callers of the command see this number and not the
    // code's text.
    EXPECT_EQ(result.error().exit_status, c.exit_status) << c.name;
  }
}

}  // namespace
}  // namespace brackwen::cli
