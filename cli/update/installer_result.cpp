/*
 * Turns a finished installer run into a reply or an error by weighing the evidence in a fixed
 * order. Standard output is parsed once; a reported Skill refresh failure is answered first, then
 * a non-zero exit code, and after that the report itself must pass verified_result. Failed runs
 * are explained by looking for known phrases in standard error, through the ordered table
 * kFailureRows. The helpers share no mutable state, and a report that fits none of the accepted
 * outcomes ends as "update_unconfirmed" instead of a success.
 */
#include "cli/update/installer_result.h"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/login/records.h"
#include "cli/update/release_pin.h"
#include "local-ipc/json_strict.h"

namespace brackwen::cli {

namespace {

// One hint with up to four alternative phrases. Slots that a row leaves out are value-initialised
// to empty views, so a search has to skip them.
struct PhraseRow {
  std::array<std::string_view, 4> phrases;
  // Empty in the first row, because installer_failed_error writes that row's message itself.
  std::string_view hint;
};

// Tested in order; the first row with a phrase found wins. The first row is
// the unconfirmed recovery, which is an error of its own.
constexpr std::array<PhraseRow, 16> kFailureRows = {{
    {{"Recovery is unconfirmed", "recovery unconfirmed", "activation or recovery",
      "may need to be restored"},
     ""},
    {{"previous install restored", "Previous suite verified"},
     "The replacement failed. The installer verified the previous suite."},
    {{"Quit TOLVE Desktop", "Desktop did not quit"},
     "Quit TOLVE Desktop completely (on Linux, use Quit TOLVE in the tray), then retry."},
    {{"Close other TOLVE CLI processes"},
     "Another TOLVE command is still running. Let it finish before updating."},
    {{"Another TOLVE setup is running"},
     "Another TOLVE installation is in progress. Wait for it to finish before updating."},
    {{"not the installed TOLVE CLI", "different tolve on PATH",
      "Could not confirm the waiting TOLVE CLI"},
     "Could not verify the installed TOLVE CLI. Run 'command -v tolve' and check that the per-user "
     "TOLVE installation comes first on PATH."},
    {{"No TOLVE installation receipt"},
     "No TOLVE installation receipt was found for this user. Check the original installation "
     "with tolve-init; no fresh setup was started."},
    {{"tolve resolves to a different installation", "CLI did not resolve to ~/.local/bin"},
     "The tolve on PATH belongs to another installation. Check 'command -v tolve' in your login "
     "shell."},
    {{"no running Runtime or existing state", "unrecognized installation"},
     "No verified TOLVE installation was found for this user. Check the original installation "
     "before running setup."},
    {{"custom Runtime state directory", "Existing BRACKWEN_"},
     "The installer cannot update a customized TOLVE environment. Use the standard per-user "
     "installation."},
    {{"Command Line Tools"}, "Finish installing Apple's Command Line Tools, then retry."},
    {{"Git for Windows"}, "Verify or repair Git for Linux before updating TOLVE."},
    {{"WebView2 Runtime"}, "Verify or repair the WebView2 Runtime before updating TOLVE."},
    {{"SHA-256 mismatch", "size mismatch"},
     "The downloaded package did not match the published size or checksum. Do not install it "
     "manually."},
    {{"download failed", "Could not download", "No usable pinned release"},
     "Could not download or verify the pinned TOLVE release. Check your connection and package "
     "availability."},
    {{"security policy", "policy restricts", "no policy bypass"},
     "The operating system blocked the update. Use the approved installation method without "
     "changing security policy."},
}};

// Used when no row matches, for instance when the installer was killed before it wrote anything.
constexpr std::string_view kUnmatchedHint =
    "The installer could not confirm the update. Check 'tolve --version' and 'tolve runtime info "
    "--json' before retrying.";

constexpr std::string_view kUnverified =
    "The installer did not return a verified TOLVE update result. Check 'tolve --version' and "
    "'tolve runtime info --json' before retrying.";

bool contains_any(std::string_view text, const std::array<std::string_view, 4>& phrases) {
  for (std::string_view phrase : phrases) {
    // An empty view is found at position 0 of any text, so without the first test a row with a
    // free slot would match everything and hide the rows below it.
    if (!phrase.empty() && text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

// The phrases are ASCII, so searching the raw bytes finds exactly what a
// search of the text with invalid UTF-8 sequences replaced would find.
CliError skill_refresh_error(std::string_view failure) {
  // The general message stays in place when neither of the phrase tests below succeeds.
  std::string_view message =
      "The TOLVE Skills failed to refresh or still point to an older release. Check your "
      "connection and Skill installation before retrying.";
  if (failure.find("npx was not found") != std::string_view::npos ||
      failure.find("npx-cli.js not found") != std::string_view::npos) {
    message =
        "Could not refresh the TOLVE Skills: npx is missing. Check the Node.js and npm "
        "installation.";
  } else if (failure.find("did not finish within") != std::string_view::npos) {
    message =
        "The TOLVE Skill refresh timed out. The files may still be changing; wait before "
        "retrying.";
  }
  return new_cli_error(kExitUnavailable, "skill_refresh_failed", message);
}

CliError installer_failed_error(int exit_code, std::string_view err) {
  // Tested before the other rows and given its own code: "SHA-256 mismatch; Recovery is
  // unconfirmed" must warn against a retry, not report a bad download.
  if (contains_any(err, kFailureRows[0].phrases)) {
    return new_cli_error(kExitUnavailable, "update_recovery_unconfirmed",
                         "Recovery could not be verified. Keep the installer backups and any "
                         "setup lock. Do not retry automatically.");
  }
  std::string_view hint = kUnmatchedHint;
  // Starts at 1 because row 0 was handled above. The break makes table order matter: text with
  // both "SHA-256 mismatch" and "Another TOLVE setup is running" gets the hint of the earlier row,
  // the running setup.
  for (std::size_t i = 1; i < kFailureRows.size(); ++i) {
    if (contains_any(err, kFailureRows[i].phrases)) {
      hint = kFailureRows[i].hint;
      break;
    }
  }
  // Exit code 137 without a known phrase gives the unmatched hint followed by "(Installer exit
  // code: 137)".
  return new_cli_error(kExitFailure, "update_failed",
                       fmt::format("{} (Installer {})", hint, describe_exit_code(exit_code)));
}

CliError unverified_error() {
  return new_cli_error(kExitUnavailable, "update_unconfirmed", kUnverified);
}

// The report of a successful exit, when it is verified and its outcome fits
// its versions.
Result<DaemonReply, CliError> verified_result(const Json& value, bool json) {
  auto read = installer_report_from_value(value);
  if (!read) return fail(unverified_error());
  // Borrows from `read`, as does the view `check` below, so `read` has to outlive both.
  const InstallerReport& report = *read;
  const bool confirmed = report.skill_refresh == "confirmed";
  // The refresh word must be exactly "confirmed" or "unconfirmed"; a third word such as "skipped"
  // is refused, not treated as unconfirmed.
  if (report.status != "verified" || (!confirmed && report.skill_refresh != "unconfirmed")) {
    return fail(unverified_error());
  }
  // Parsed so that the comparison is by number: 0.2.9 is below 0.2.10, although it sorts after it
  // as text.
  const auto previous = parse_release_version(report.previous_version);
  const auto current = parse_release_version(report.version);
  if (!previous || !current) return fail(unverified_error());

  const std::string_view check = report.update_check;
  std::string message;
  // Each outcome word is accepted only with the version relation it implies. "updated" needs a
  // rise, so 0.2.67 to 0.2.67 or to 0.2.66 falls through to the final else.
  if (check == "updated" && *previous < *current) {
    message = fmt::format("Updated TOLVE from {} to {}.", report.previous_version, report.version);
  } else if (check == "repaired" && *previous == *current) {
    message = fmt::format("Repaired Jcode for TOLVE {}.", report.version);
  } else if (check == "installed-newer" && *previous == *current) {
    message =
        fmt::format("TOLVE {} is newer than the Skill's release. No downgrade.", report.version);
  } else if (check == "already-current" && *previous == *current && confirmed) {
    // "already-current" also needs a confirmed refresh; the unconfirmed counterpart is the next
    // branch, which is an error even though the exit code was 0.
    message = fmt::format("TOLVE {} is up to date.", report.version);
  } else if (check == "current-unconfirmed" && *previous == *current && !confirmed) {
    return fail(new_cli_error(
        kExitUnavailable, "update_unconfirmed",
        fmt::format("TOLVE {} matches the local pin, but GitHub could not confirm the published "
                    "release. The suite was not replaced.",
                    report.version)));
  } else {
    return fail(unverified_error());
  }

  // Chosen after the checks, so JSON output cannot show a report that the text form would refuse.
  if (json) {
    Json result = Json::object();
    result["previous_version"] = report.previous_version;
    result["skill_refresh"] = report.skill_refresh;
    // Carries the outcome word, such as "updated", and not the report's own status, which is known
    // to be "verified" here.
    result["status"] = report.update_check;
    result["version"] = report.version;
    return DaemonReply(std::move(result));
  }
  message += "\n";
  // Reachable for "updated", "repaired" and "installed-newer"; the other two outcomes were settled
  // above.
  if (!confirmed) message += "Could not confirm the latest published release.\n";
  return DaemonReply(ReplyText{std::move(message)});
}

}  // namespace

Result<DaemonReply, CliError> map_installer_result(int exit_code, std::string_view out,
                                                   std::string_view err, bool json) {
  auto parsed = ipc::parse_json_strict(out);
  // Output that does not parse becomes a null value, so a failing run still reaches its exit code
  // and phrases, and a run that exited with 0 ends as unverified.
  const Json value = parsed ? std::move(parsed).value() : Json();

  if (value.is_object()) {
    auto status = value.find("Status");
    // Checked before the exit code, since this status means failure even beside exit code 0. A
    // status that is not a string compares unequal.
    if (status != value.end() && *status == "skill-refresh-failed") {
      auto detail = value.find("Detail");
      // A string Detail replaces standard error as the text to search; the two are not combined. A
      // missing Detail, or one such as the number 7, falls back to standard error.
      if (detail != value.end() && detail->is_string()) {
        return fail(skill_refresh_error(detail->get_ref<const std::string&>()));
      }
      return fail(skill_refresh_error(err));
    }
  }
  // A non-zero exit overrules the report: a consistent "updated" report beside exit code 3 is
  // still a failed update.
  if (exit_code != 0) return fail(installer_failed_error(exit_code, err));
  return verified_result(value, json);
}

}  // namespace brackwen::cli
