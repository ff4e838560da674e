/*
 * Turns the Daemon's sync reply into output in three steps that must keep their order: parse the
 * record, check its actor against the credential, then render JSON or text. If either of the first
 * two fails, the caller gets an error and no part of the report.
 */
#include "cli/commands/sync_report.h"

#include <fmt/format.h>

#include "cli/login/records.h"
#include "local-ipc/rfc3339.h"

namespace brackwen::cli {

namespace {

// The time with a numeric offset in place of "Z".
std::string with_numeric_offset(ipc::NanoTime time) {
  std::string text = ipc::format_rfc3339_nanos(time);
  // "2026-03-01T10:00:00.250Z" becomes "2026-03-01T10:00:00.250+00:00"; the instant is unchanged.
  if (text.ends_with('Z')) text.replace(text.size() - 1, 1, "+00:00");
  return text;
}

}  // namespace

Result<DaemonReply, CliError> render_sync_report(const Json& reply, const CliCredential& credential,
                                                 bool prompt) {
  auto report = sync_report_from_value(reply);
  if (!report) return fail(invalid_response_error());
  // Stands before both forms, so a report for another kind of actor is shown in neither.
  auto checked = check_reply_actor(report->actor, credential);
  if (!checked) return fail(std::move(checked).error());
  if (!prompt) return DaemonReply(serialize_sync_report(*report));
  return DaemonReply(ReplyText{fmt::format(
      "Verified actor: {} {}\nSynced at: {}\nDMs: {}\nTopics: {}\nMessages fetched: {}\n"
      "Removed from cache: {} threads\nNo Inbox ACKs or read receipts were sent.\n",
      report->actor.type, report->actor.id, with_numeric_offset(report->synced_at),
      report->conversations, report->topics, report->messages_fetched, report->removed_threads)});
}

}  // namespace brackwen::cli
