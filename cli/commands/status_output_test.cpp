/*
 * Checks the status and sync output by comparing whole texts. Replies come mostly from JSON
 * literals, and results are written as compact JSON or read as text; refusals are compared by
 * error code. The hint test changes a process-wide environment variable, so it must not run beside
 * code that reads that variable in the same process.
 */
#include "cli/commands/status_output.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "cli/commands/sync_report.h"
#include "cli/output/json_text.h"

namespace brackwen::cli {
namespace {

TEST(ModelStatusShape, OnlySoundRecords) {
  const std::string provider =
      R"({"source":"environment","format":"openai","base_url":"https://api.example.test","model":"m"})";
  struct Case {
    std::string reply;
    std::string expect;  // the output, or "invalid"
  };
  // The first two replies are accepted: the undeclared "x" is dropped and absent members come out
  // as null. The others are refused for a relative env_file, an unknown status, a source in the
  // wrong case, an unlisted format and an unfit base URL. "invalid" in `expect` marks a refusal,
  // not the status of that name.
  const Case cases[] = {
      {R"({"env_file":"/c/jcode.env","status":"missing","x":1})",
       R"({"default_model":null,"env_file":"/c/jcode.env","manual":null,"provider":null,"status":"missing"})"},
      {R"({"env_file":"/c/jcode.env","status":"connected","default_model":"d","provider":)" +
           provider + "}",
       R"({"default_model":"d","env_file":"/c/jcode.env","manual":null,"provider":)"
       R"({"base_url":"https://api.example.test","format":"openai","model":"m","source":"environment"})"
       R"(,"status":"connected"})"},
      {R"({"env_file":"c/jcode.env","status":"missing"})", "invalid"},
      {R"({"env_file":"/c/jcode.env","status":"ok"})", "invalid"},
      {R"({"env_file":"/c","status":"invalid","provider":{"source":"Environment","format":"openai","base_url":"https://a.test"}})",
       "invalid"},
      {R"({"env_file":"/c","status":"invalid","provider":{"source":"file","format":"gemini","base_url":"https://a.test"}})",
       "invalid"},
      {R"({"env_file":"/c","status":"invalid","manual":{"source":"file","format":"openai","base_url":"ftp://a.test"}})",
       "invalid"},
  };
  for (const Case& c : cases) {
    auto shaped = shape_model_status(DaemonReply(Json::parse(c.reply)));
    const std::string got = shaped ? *write_json_compact(std::get<Json>(*shaped)) : "invalid";
    EXPECT_EQ(got, c.expect) << c.reply;
    if (!shaped) {
      EXPECT_EQ(shaped.error().code, "invalid_response");
    }
  }
  // A reply of plain text instead of JSON is refused with the same code.
  EXPECT_EQ(shape_model_status(DaemonReply(ReplyText{"x"})).error().code, "invalid_response");
}

TEST(ModelStatusShape, UncheckedKeepsTheStatusAndPointsToTheFallbackFile) {
  const std::string head =
      "Model configuration status could not be checked. Runtime installation is separate. ";
  const std::string set = "Set BRACKWEN_CONFIG_DIR to an absolute private directory for jcode.env.";
  const std::pair<const char*, std::string> cases[] = {
      {"/home/ann/conf", head + "Private fallback for this shell: /home/ann/conf/jcode.env"},
      {"conf", head + set},
      {"/home/ann/../conf", head + set},
  };
  // The directory is read inside the call, so each case sets the variable first. The relative path
  // and the one with ".." get the general advice.
  for (const auto& [dir, message] : cases) {
    ::setenv("BRACKWEN_CONFIG_DIR", dir, 1);
    CliError error = model_status_unchecked_error(daemon_unavailable_error());
    EXPECT_EQ(error.code, "model_status_unchecked");
    // The exit status comes from the error that was replaced.
    EXPECT_EQ(error.exit_status, kExitUnavailable);
    EXPECT_EQ(error.message, message);
  }
  ::unsetenv("BRACKWEN_CONFIG_DIR");
}

TEST(RuntimeStatus, ReadOnlyAccessIsToldAsNoAccess) {
  Json reply = Json::parse(
      R"({"agents":[{"workspaceAccess":"read-only"},{"workspaceAccess":"workspace-full"},{}],"workspaceAccess":"read-only"})");
  // Just the member inside an Agent changes: the same text at the top level, another access value
  // and an Agent without the member stay.
  describe_read_only_access(reply);
  EXPECT_EQ(
      *write_json_compact(reply),
      R"({"agents":[{"workspaceAccess":"No file access authorized"},{"workspaceAccess":"workspace-full"},{}],"workspaceAccess":"read-only"})");
}

TEST(SyncReportOutput, JsonAndSevenLines) {
  CliCredential human;
  human.token = "t";
  human.expected_actor = "human";
  const Json reply = Json::parse(
      R"({"actor":{"type":"human","id":"usr_1","scopes":["b","a","b"]},"conversations":2,"topics":3,)"
      R"("messages_fetched":40,"removed_threads":1,"synced_at":"2026-03-01T10:00:00.250Z","extra":1})");
  // Sorted scopes lose their duplicate, so b, a, b becomes a, b, and "extra" is dropped.
  auto json = render_sync_report(reply, human, false);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(
      *write_json_compact(std::get<Json>(*json)),
      R"({"actor":{"id":"usr_1","scopes":["a","b"],"type":"human"},"conversations":2,)"
      R"("messages_fetched":40,"removed_threads":1,"synced_at":"2026-03-01T10:00:00.250Z","topics":3})");
  // The text form shows the same time with "+00:00" where the JSON keeps "Z".
  auto text = render_sync_report(reply, human, true);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(std::get<ReplyText>(*text).text,
            "Verified actor: human usr_1\nSynced at: 2026-03-01T10:00:00.250+00:00\nDMs: 2\n"
            "Topics: 3\nMessages fetched: 40\nRemoved from cache: 1 threads\n"
            "No Inbox ACKs or read receipts were sent.\n");
  // Same reply, other expected actor: the mismatch is reported even when text was asked for.
  CliCredential agent = human;
  agent.expected_actor = "agent";
  EXPECT_EQ(render_sync_report(reply, agent, true).error().code, "actor_mismatch");
  // The actor matches here, but the counts and the time are absent, so the record itself is
  // refused.
  EXPECT_EQ(
      render_sync_report(Json::parse(R"({"actor":{"type":"human","id":"usr_1"}})"), human, false)
          .error()
          .code,
      "invalid_response");
}

}  // namespace
}  // namespace brackwen::cli
