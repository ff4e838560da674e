/*
 * Checks how JSON values become typed records and how those records are written back. Except for
 * the installer report, which is only read, each test goes both ways: a body is parsed, read into
 * a result that is either a record or an error, then serialized and compared with exact text, so
 * key order and number format are pinned too. The actor reader also takes a credential, so some of
 * its refusals depend on who was expected rather than on the shape of the body.
 */
#include "cli/login/records.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "cli/output/json_text.h"

namespace brackwen::cli {
namespace {

// With token set to false the token member is left as constructed. The last table row uses this to
// get actor_mismatch even though the type in the body equals the expected one.
CliCredential credential(const char* actor, bool token = true) {
  CliCredential c;
  c.api_origin = "https://api.example";
  if (token) c.token = std::string(build::kHumanTokenPrefix) + "abcdef";
  c.expected_actor = actor;
  return c;
}

TEST(ReplyActor, Table) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected_actor;
    bool token;
    const char* code;  // "" for success
  };
  // A malformed actor gives invalid_response, while a well-formed one that does not fit the
  // credential gives actor_mismatch. A null topic_id is refused and an empty one accepted, so null
  // is not treated like an absent member.
  const Case cases[] = {
      {.name = "human",
       .body = R"({"actor":{"type":"human","id":"usr_1","scopes":["b","a","b"]}})",
       .expected_actor = "human",
       .token = true,
       .code = ""},
      {.name = "missing actor",
       .body = R"({})",
       .expected_actor = "human",
       .token = true,
       .code = "invalid_response"},
      {.name = "null actor",
       .body = R"({"actor":null})",
       .expected_actor = "human",
       .token = true,
       .code = "invalid_response"},
      {.name = "id with a slash",
       .body = R"({"actor":{"type":"human","id":"a/b"}})",
       .expected_actor = "human",
       .token = true,
       .code = "invalid_response"},
      {.name = "id ..",
       .body = R"({"actor":{"type":"human","id":".."}})",
       .expected_actor = "human",
       .token = true,
       .code = "invalid_response"},
      {.name = "unknown type",
       .body = R"({"actor":{"type":"robot","id":"x"}})",
       .expected_actor = "human",
       .token = true,
       .code = "invalid_response"},
      {.name = "topic id null",
       .body = R"({"actor":{"type":"agent","id":"x","topic_id":null}})",
       .expected_actor = "agent",
       .token = true,
       .code = "invalid_response"},
      {.name = "empty topic id",
       .body = R"({"actor":{"type":"agent","id":"x","topic_id":""}})",
       .expected_actor = "agent",
       .token = true,
       .code = ""},
      {.name = "scope not a string",
       .body = R"({"actor":{"type":"human","id":"x","scopes":[1]}})",
       .expected_actor = "human",
       .token = true,
       .code = "invalid_response"},
      {.name = "other kind",
       .body = R"({"actor":{"type":"agent","id":"x"}})",
       .expected_actor = "human",
       .token = true,
       .code = "actor_mismatch"},
      {.name = "no token",
       .body = R"({"actor":{"type":"human","id":"x"}})",
       .expected_actor = "human",
       .token = false,
       .code = "actor_mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto actor = read_reply_actor(Json::parse(c.body), credential(c.expected_actor, c.token));
    // The first character is read straight through the pointer, so code must point at a string in
    // each row and cannot be null.
    if (*c.code == '\0') {
      EXPECT_TRUE(actor.ok());
    } else {
      // A fatal assertion, because error() on the next line has a meaning only when the read
      // failed.
      ASSERT_FALSE(actor.ok());
      EXPECT_EQ(actor.error().code, c.code);
    }
  }
  // Reuses the first row, which therefore has to stay first. Its scopes b, a, b come out as a, b:
  // sorted, with the duplicate dropped.
  auto sorted = read_reply_actor(Json::parse(cases[0].body), credential("human"));
  EXPECT_EQ(*write_json_compact(serialize_actor(*sorted)),
            R"({"id":"usr_1","scopes":["a","b"],"type":"human"})");
}

TEST(SyncReport, ReadAndWrite) {
  auto report = sync_report_from_value(Json::parse(
      R"({"actor":{"type":"human","id":"u"},"synced_at":"2026-03-01T12:00:00+02:00","x":1})"));
  ASSERT_TRUE(report.ok());
  // 12:00 at +02:00 is written as 10:00Z, the unknown member x is dropped, and the four absent
  // counts come out as 0.
  EXPECT_EQ(*write_json_compact(serialize_sync_report(*report)),
            R"({"actor":{"id":"u","type":"human"},"conversations":0,"messages_fetched":0,)"
            R"("removed_threads":0,"synced_at":"2026-03-01T10:00:00Z","topics":0})");
  // In order: a time without an offset, a count written as 3.0, a negative count, a count one past
  // the 64-bit maximum, and no actor. The type "h" is not what fails them, since the body after
  // the loop is accepted with the same actor.
  const char* bad[] = {
      R"({"actor":{"type":"h","id":"u"},"synced_at":"2026-03-01T10:00:00"})",
      R"({"actor":{"type":"h","id":"u"},"synced_at":"2026-03-01T10:00:00Z","topics":3.0})",
      R"({"actor":{"type":"h","id":"u"},"synced_at":"2026-03-01T10:00:00Z","topics":-1})",
      R"({"actor":{"type":"h","id":"u"},"synced_at":"2026-03-01T10:00:00Z","topics":18446744073709551616})",
      R"({"synced_at":"2026-03-01T10:00:00Z"})",
  };
  for (const char* body : bad) EXPECT_FALSE(sync_report_from_value(Json::parse(body)).ok()) << body;
  auto max = sync_report_from_value(Json::parse(
      R"({"actor":{"type":"h","id":"u"},"synced_at":"2026-03-01T10:00:00.5Z","topics":18446744073709551615})"));
  ASSERT_TRUE(max.ok());
  // This is 2^64 - 1, the largest count that fits. Comparing the dumped text would expose digits
  // lost in a conversion to floating point or to a signed type.
  EXPECT_EQ(serialize_sync_report(*max)["topics"].dump(), "18446744073709551615");
  // The input fraction .5 is written with three digits, as .500.
  EXPECT_EQ(serialize_sync_report(*max)["synced_at"], "2026-03-01T10:00:00.500Z");
}

TEST(ModelStatus, ReadAndWrite) {
  auto status =
      model_status_from_value(Json::parse(R"({"env_file":"/c/jcode.env","status":"connected"})"));
  ASSERT_TRUE(status.ok());
  // Optional members that were absent are written as null instead of being left out.
  EXPECT_EQ(
      *write_json_compact(serialize_model_status(*status)),
      R"({"default_model":null,"env_file":"/c/jcode.env","manual":null,"provider":null,"status":"connected"})");
  // The status is matched with case: "Connected" fails where "connected" passed above.
  EXPECT_FALSE(
      model_status_from_value(Json::parse(R"({"env_file":"/x","status":"Connected"})")).ok());
  EXPECT_FALSE(
      model_status_from_value(
          Json::parse(R"({"env_file":"/x","status":"missing","manual":{"source":"file"}})"))
          .ok());
}

TEST(InstallerReport, AllFiveStringsRequired) {
  // The numeric Extra member shows that unknown members are ignored whatever their type.
  EXPECT_TRUE(
      installer_report_from_value(
          Json::parse(R"({"Status":"verified","PreviousVersion":"0.2.66","Version":"0.2.67",)"
                      R"("UpdateCheck":"updated","SkillRefresh":"confirmed","Extra":1})"))
          .ok());
  EXPECT_FALSE(installer_report_from_value(Json::parse(R"({"Status":"verified"})")).ok());
}

}  // namespace
}  // namespace brackwen::cli
