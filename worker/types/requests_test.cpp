/*
 * Feeds JSON texts to the request, option, access target and settings readers and pins both what
 * they accept and the exact wording of what they refuse. The table tests compare one string per
 * case, "ok" or the error message. Others look at the record that was read, at the nesting limit,
 * and at single options in two readers. The last test reads files from a directory named by an
 * environment variable and, for requests, goes in two steps: first the request, then the `options`
 * text it kept.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "local-ipc/json/json_value.h"
#include "local-ipc/json/timestamp.h"
#include "worker/types/enroll_request.h"
#include "worker/types/manage_request.h"

namespace brackwen::worker {
namespace {

// Folds both outcomes into one string, so a table row needs a single expected text; the record
// itself is dropped.
template <class T>
std::string message_of(const Result<T, Error>& read) {
  return read.ok() ? "ok" : read.error().message;
}

struct Case {
  std::string text;
  std::string expected;  // "ok" or the reading error
};

TEST(EnrollRequest, Table) {
  // `publishBefore` can be left out of an object, yet its element is needed in the array form:
  // `["add",{}]` is too short, while `["add",{},null]` reads without the four defaulted members
  // after it. Columns count from 1: `{"action":"add","options":{}}` takes 29, the space is 30, and
  // the second `{` is the stray character at 31. In the row with `\xff`, 27 characters come before
  // that byte, which is not valid UTF-8, hence column 28.
  const Case cases[] = {
      {R"({"action":"prepare","options":{}})", "ok"},
      {R"({"action":"prepare","options":{},"Action":"x"})",
       "unknown field `Action`, expected one of `action`, `options`, `publishBefore`, "
       "`initialFiles`, `initializeRepo`, `reuse`, `mode`"},
      {R"({"action":"add","options":{},"mode":"","mode":""})", "duplicate field `mode`"},
      {R"({"options":{}})", "missing field `action`"},
      {R"({"action":"add","options":{},"publishBefore":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"action":"add","options":{},"publishBefore":"tomorrow"})", "expected RFC3339 timestamp"},
      {R"({"action":"add","options":{},"initialFiles":null})",
       "invalid type: null, expected a sequence"},
      {R"({"action":"add","options":{},"reuse":null})", "invalid type: null, expected a boolean"},
      {R"(["add",{}])", "invalid length 2, expected struct Request with 7 elements"},
      {R"(["add",{},null])", "ok"},
      {R"(["add",{},null,[],false,false,"",1])",
       "invalid length 8, expected fewer elements in array"},
      {"{\"action\":\"add\",\"options\":{}}\n", "ok"},
      {R"({"action":"add","options":{}} {})", "trailing characters at line 1 column 31"},
      {"{\"action\":\"add\",\"options\":\"\xff\"}", "syntax error at line 1 column 28"},
      {R"("add")", "invalid type: string, expected struct Request"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(message_of(enroll::parse_enroll_request(c.text)), c.expected) << c.text;

  const auto request = enroll::parse_enroll_request(
      "{\"options\" :\n  { \"id\" : \"a\" }\t,\"action\":\"access\","
      "\"publishBefore\":\"2025-03-01T10:00:00+02:00\"}");
  ASSERT_TRUE(request.ok());
  // The kept text runs from its own `{` to its own `}`, with the spaces between them intact and
  // the white space around it gone.
  EXPECT_EQ(request->options, R"({ "id" : "a" })");
  // 10:00 at +02:00 is 08:00 in UTC.
  EXPECT_EQ(request->publish_before, json::parse_rfc3339("2025-03-01T08:00:00Z"));
  // The request reader doesn't judge the kind of `options`: an array, a string or null is held as
  // its text, and refusing it is left to the options reader.
  for (const std::string_view options : {"[1, 2]", "\"s\"", "null"}) {
    const auto held =
        enroll::parse_enroll_request(R"({"action":"add","options":)" + std::string(options) + "}");
    ASSERT_TRUE(held.ok()) << options;
    EXPECT_EQ(held->options, options);
  }
}

TEST(EnrollRequest, NestingIsBoundedAnywhere) {
  const auto deep = [](std::size_t levels) {
    return R"({"action":"add","options":)" + std::string(levels, '[') + std::string(levels, ']') +
           "}";
  };
  // The outer object is a level too: 126 arrays make 127 levels and pass, 127 make 128 and fail.
  // The text before the arrays is 26 characters long, so the bracket that goes too deep is at
  // column 26 + 127 = 153.
  EXPECT_TRUE(enroll::parse_enroll_request(deep(126)).ok());
  EXPECT_EQ(message_of(enroll::parse_enroll_request(deep(127))),
            "recursion limit exceeded at line 1 column 153");
  const std::string hostile = deep(8000);
  // The text has 26 + 16000 + 1 = 16027 bytes, so it is its depth that must be refused while it is
  // still under this size.
  ASSERT_LT(hostile.size(), 16384u);
  EXPECT_FALSE(enroll::parse_enroll_request(hostile).ok());
  EXPECT_FALSE(management::parse_manage_request(hostile).ok());
}

TEST(EnrollOptions, Table) {
  // `workspaceFull` may be absent or true: false has an error of its own, apart from the type
  // error for null.
  const Case cases[] = {
      {R"({})", "ok"},
      {R"({"workspaceFull":true})", "ok"},
      {R"({"workspaceFull":false})", "omit workspaceFull unless true"},
      {R"({"workspaceFull":null})", "invalid type: null, expected a boolean"},
      {R"({"connectionId":null})", "invalid type: null, expected a string"},
      // The names in the order of the one option list; the worker refuses
      // the request without showing the message.
      {R"({"jcode":"/j","extra":""})",
       "unknown field `extra`, expected one of `id`, `name`, `description`, `repo`, "
       "`baseline`, `connectionId`, `topicId`, `deviceId`, `credentialFile`, "
       "`claudeEnvFile`, `claude`, `harness`, `codexEnvFile`, `codex`, `jcodeEnvFile`, "
       "`jcode`, `contextFile`, `workspaceRead`, `workspaceFull`"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(message_of(enroll::parse_enroll_options(c.text)), c.expected) << c.text;
  // An empty object must leave each option at its default.
  EXPECT_EQ(enroll::parse_enroll_options("{}").value(), enroll::Options{});
}

// Each option alone, for the add and prepare reader and for the pause and
// resume reader: a value of its kind reads, anything else is refused, and
// the pause and resume reader does not know three of them.
TEST(EnrollOptions, EachOptionsKind) {
  // Fifteen names that take text in both readers. `workspaceRead` is known to both as well, but
  // takes a boolean and has its rows further down.
  const std::string_view everywhere[] = {
      "id",           "name",    "description",  "repo",           "baseline",
      "connectionId", "topicId", "deviceId",     "credentialFile", "claudeEnvFile",
      "claude",       "harness", "codexEnvFile", "codex",          "contextFile"};
  // Nothing is escaped: `value` is raw JSON, so a text brings its own quotes.
  const auto option = [](std::string_view name, std::string_view value) {
    return "{\"" + std::string(name) + "\":" + std::string(value) + "}";
  };
  struct Row {
    std::string text;
    bool enroll;
    bool manage;
  };
  // Comes to 129 rows: 15 names with 2 good and 5 wrong values give 105, then 8 for the jcode
  // pair, 10 for the two flags and 6 for unknown names.
  std::vector<Row> rows;
  for (const std::string_view name : everywhere) {
    rows.push_back({option(name, R"("v")"), true, true});
    rows.push_back({option(name, R"("")"), true, true});
    for (const std::string_view wrong : {"null", "1", "true", R"(["v"])", "{}"}) {
      rows.push_back({option(name, wrong), false, false});
    }
  }
  for (const std::string_view name : {"jcode", "jcodeEnvFile"}) {
    rows.push_back({option(name, R"("v")"), true, false});
    rows.push_back({option(name, R"("")"), true, false});
    rows.push_back({option(name, "null"), false, false});
    rows.push_back({option(name, "1"), false, false});
  }
  // The columns differ only for false, which `workspaceRead` accepts and `workspaceFull` does not.
  const struct {
    std::string_view value;
    bool as_read;  // workspaceRead
    bool as_full;  // workspaceFull
  } flags[] = {{"true", true, true},
               {"false", true, false},
               {"null", false, false},
               {R"("true")", false, false},
               {"1", false, false}};
  for (const auto& f : flags) {
    rows.push_back({option("workspaceRead", f.value), f.as_read, f.as_read});
    // The pause and resume reader does not know this name, so it refuses even true.
    rows.push_back({option("workspaceFull", f.value), f.as_full, false});
  }
  // Names must match exactly: another case, a mere prefix such as `jcodeEnv`, and members of the
  // enclosing request are refused.
  for (const std::string_view unknown : {"Id", "jcodeEnv", "workspace", "options", "mode", ""}) {
    rows.push_back({option(unknown, R"("")"), false, false});
  }
  for (const Row& row : rows) {
    EXPECT_EQ(enroll::parse_enroll_options(row.text).ok(), row.enroll) << row.text;
    EXPECT_EQ(management::parse_manage_options(row.text).ok(), row.manage) << row.text;
  }
}

TEST(AccessTarget, Table) {
  // The revision goes up to 2^64 - 1 and must be written as an integer: `1e3` is refused although
  // its value, 1000, is whole. With two members missing, the first in row order is named, so
  // `{"id":"a"}` reports `connectionId`. In the last row the array takes 11 characters, which puts
  // the `x` at column 12.
  const Case cases[] = {
      {R"({"expectedRevision":0,"connectionId":"c","id":"a"})", "ok"},
      {R"({"id":"a","connectionId":"c","expectedRevision":18446744073709551615})", "ok"},
      {R"({"id":"a"})", "missing field `connectionId`"},
      {R"({"id":"a","connectionId":"c"})", "missing field `expectedRevision`"},
      {R"({"id":"a","connectionId":"c","expectedRevision":0,"mode":""})",
       "unknown field `mode`, expected one of `id`, `connectionId`, `expectedRevision`"},
      {R"({"id":"a","connectionId":"c","expectedRevision":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","connectionId":"c","expectedRevision":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"a","connectionId":"c","expectedRevision":1e3})",
       "invalid type: floating point `1000.0`, expected u64"},
      {R"({"id":"a","connectionId":"c","expectedRevision":"1"})",
       "invalid type: string, expected u64"},
      {R"({"id":"a","connectionId":"c","expectedRevision":null})",
       "invalid type: null, expected u64"},
      {R"({"id":1,"connectionId":"c","expectedRevision":0})",
       "invalid type: integer `1`, expected a string"},
      {R"(["a","c",7])", "ok"},
      {R"(["a","c"])", "invalid length 2, expected struct AccessTarget with 3 elements"},
      {R"(["a","c",7,8])", "invalid length 4, expected fewer elements in array"},
      {"[\"a\",\"c\",7]\n", "ok"},
      {"[\"a\",\"c\",7]x", "trailing characters at line 1 column 12"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(message_of(management::parse_access_target(c.text)), c.expected) << c.text;
}

TEST(ManageRequest, Table) {
  // `action` may be a bare name or an object with the name as its key, whose value must then be
  // null: `{"resume":null}` reads, `{"pause":true}` does not. `publishBefore`, which the enroll
  // reader knows, is unknown here, so the array form has six elements rather than seven.
  const Case cases[] = {
      {R"({"action":"pause","options":{"id":"a"}})", "ok"},
      {R"({"action":{"resume":null},"options":null})", "ok"},
      {R"({"options":{}})", "missing field `action`"},
      {R"({"action":"pause"})", "missing field `options`"},
      {R"({"action":"pause","options":{},"publishBefore":"x"})",
       "unknown field `publishBefore`, expected one of `action`, `options`, `initialFiles`, "
       "`initializeRepo`, `reuse`, `mode`"},
      {R"({"action":"Pause","options":{}})",
       "unknown variant `Pause`, expected `pause` or `resume`"},
      {R"({"action":{"pause":true},"options":{}})",
       "invalid type: boolean `true`, expected unit variant"},
      {R"({"action":"pause","options":{},"initialFiles":null})",
       "invalid type: null, expected a sequence"},
      {R"({"action":"pause","options":{},"reuse":true,"reuse":true})", "duplicate field `reuse`"},
      {R"(["pause"])", "invalid length 1, expected struct Request with 6 elements"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(message_of(management::parse_manage_request(c.text)), c.expected) << c.text;
  // The table shows only that the object form reads. Resume is the telling choice here, since
  // `kPause` is the default and would hide an action that was never stored.
  EXPECT_EQ(
      management::parse_manage_request(R"({"action":{"resume":null},"options":null})")->action,
      management::ManageAction::kResume);
}

TEST(ManageOptions, Table) {
  // The messages list 16 names: the 19 of `parse_enroll_options` without `jcodeEnvFile`, `jcode`
  // and `workspaceFull`, in the same order.
  const Case cases[] = {
      {R"({"id":"a","name":""})", "ok"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"({"jcode":""})",
       "unknown field `jcode`, expected one of `id`, `name`, `description`, `repo`, "
       "`baseline`, `connectionId`, `topicId`, `deviceId`, `credentialFile`, "
       "`claudeEnvFile`, `claude`, `harness`, `codexEnvFile`, `codex`, `contextFile`, "
       "`workspaceRead`"},
      {R"({"workspaceFull":true})",
       "unknown field `workspaceFull`, expected one of `id`, `name`, `description`, `repo`, "
       "`baseline`, `connectionId`, `topicId`, `deviceId`, `credentialFile`, "
       "`claudeEnvFile`, `claude`, `harness`, `codexEnvFile`, `codex`, `contextFile`, "
       "`workspaceRead`"},
      {R"({"id":"a","id":"a"})", "duplicate field `id`"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(message_of(management::parse_manage_options(c.text)), c.expected) << c.text;
}

TEST(SettingsUpdate, Table) {
  // Stops after the last key, before the colon, so that each case adds its own value for
  // `contextMessages` and whatever follows.
  const std::string six =
      R"("name":" N ","introduction":"I","newMessages":"x","replyPolicy":"automatic","lazyLoading":false,"contextMessages")";
  // The no-break space, the tab and the plain spaces are there to be trimmed.
  const std::string expected_six =
      R"({"name":"\u00a0N\t","introduction":" I ","newMessages":"x","replyPolicy":"r","lazyLoading":true,"contextMessages":-2})";
  // `contextMessages` is a signed 64-bit integer: -1 reads, 9223372036854775808 is 2^63, one more
  // than the largest, and `10.0` is refused for its form. `expected` has an array form too, with
  // six elements, so five or seven fail. In the last row the text `"true"` is element 4, counted
  // from 0, where `lazyLoading` takes a boolean.
  const Case cases[] = {
      {"{" + six + ":-1}", "ok"},
      {"{" + six + ":0,\"expected\":" + expected_six + "}", "ok"},
      {"{" + six + ":0,\"expected\":null}", "invalid type: null, expected struct Expected"},
      {"{" + six +
           R"(:0,"expected":{"name":"","introduction":"","newMessages":"","replyPolicy":"","contextMessages":0}})",
       "missing field `lazyLoading`"},
      {"{" + six + R"(:0,"expected":["","","","",false,0,1]})",
       "invalid length 7, expected fewer elements in array"},
      {"{" + six + R"(:0,"expected":["","","","",false]})",
       "invalid length 5, expected struct Expected with 6 elements"},
      {"{" + six + ":10.0}", "invalid type: floating point `10.0`, expected i64"},
      {"{" + six + ":1e1}", "invalid type: floating point `10.0`, expected i64"},
      {"{" + six + ":9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"{" + six + ":0,\"revision\":1}",
       "unknown field `revision`, expected one of `name`, `introduction`, `newMessages`, "
       "`replyPolicy`, `lazyLoading`, `contextMessages`, `expected`"},
      {"{" + six + ":0,\"name\":\"\"}", "duplicate field `name`"},
      {R"(["n","i","x","y",true])", "invalid length 5, expected struct Update with 7 elements"},
      {R"(["n","i","x","y","true",0])", "invalid type: string, expected a boolean"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(message_of(management::parse_settings_update(c.text)), c.expected) << c.text;
  const auto update =
      management::parse_settings_update("{" + six + ":0,\"expected\":" + expected_six + "}");
  ASSERT_TRUE(update.ok());
  // The update's own name keeps its spaces; only `expected` is trimmed, as its text below shows.
  EXPECT_EQ(update->name, " N ");
  ASSERT_TRUE(update->expected);
  EXPECT_EQ(
      update->expected->get().dump(),
      R"({"contextMessages":-2,"introduction":"I","lazyLoading":true,"name":"N","newMessages":"x","replyPolicy":"r"})");
}

std::string golden(std::string_view name) {
  const char* dir = std::getenv("BRACKWEN_GOLDEN_REQUESTS");
  // Records the failure and goes on; the fallback below keeps a null pointer out of `path`, which
  // then names a file relative to the working directory.
  EXPECT_NE(dir, nullptr);
  std::ifstream in(std::filesystem::path(dir ? dir : "") / name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The Daemon writes these files (its own test pins them byte for byte).
TEST(DaemonDocuments, TheWorkerReadsThem) {
  for (const std::string_view name : {"add.json", "prepare.json"}) {
    const auto request = enroll::parse_enroll_request(golden(name));
    ASSERT_TRUE(request.ok()) << name << ": " << request.error().message;
    const auto options = enroll::parse_enroll_options(request->options);
    ASSERT_TRUE(options.ok()) << name << ": " << options.error().message;
    EXPECT_EQ(options->jcode, "/usr/local/bin/jcode");
    // Of these two files only `add.json` carries a publish time.
    EXPECT_EQ(request->publish_before.has_value(), name == "add.json");
  }
  const auto every = enroll::parse_enroll_request(golden("every_option.json"));
  ASSERT_TRUE(every.ok()) << every.error().message;
  const auto all = enroll::parse_enroll_options(every->options);
  ASSERT_TRUE(all.ok()) << all.error().message;
  // Sets all 19 options, so one that was dropped or read into the wrong member shows up in the
  // comparison.
  enroll::Options expected;
  expected.id = "agent-1";
  expected.name = "Name";
  expected.description = "Description";
  expected.repo = "/home/u/repo";
  expected.baseline = "main";
  expected.connection_id = "agtc_0123456789abcdef0123456789abcdef";
  expected.topic_id = "topic_0123456789abcdef0123456789abcdef";
  expected.device_id = "dev_0123456789abcdef0123456789abcdef";
  expected.credential_file = "/c/agent.token";
  expected.claude_env_file = "/c/claude.env";
  expected.claude = "/usr/bin/claude";
  expected.harness = "jcode";
  expected.codex_env_file = "/c/codex.env";
  expected.codex = "/usr/bin/codex";
  expected.jcode_env_file = "/c/jcode.env";
  expected.jcode = "/usr/bin/jcode";
  expected.context_file = "AGENTS.md";
  expected.workspace_read = true;
  expected.workspace_full = true;
  EXPECT_EQ(*all, expected);
  // The pause and resume reader does not know the jcode members.
  EXPECT_FALSE(management::parse_manage_options(every->options).ok());

  // An access request goes through the enroll request reader; only its `options` text is read
  // differently, by `parse_access_target`.
  const auto access = enroll::parse_enroll_request(golden("access.json"));
  ASSERT_TRUE(access.ok()) << access.error().message;
  EXPECT_EQ(access->action, "access");
  EXPECT_EQ(access->mode, "read-only");
  EXPECT_TRUE(access->publish_before.has_value());
  const auto target = management::parse_access_target(access->options);
  ASSERT_TRUE(target.ok()) << target.error().message;
  EXPECT_EQ(*target,
            (management::AccessTarget{"agent-1", "agtc_0123456789abcdef0123456789abcdef", 3}));
  for (const std::string_view name : {"pause.json", "resume.json"}) {
    const auto request = management::parse_manage_request(golden(name));
    ASSERT_TRUE(request.ok()) << name << ": " << request.error().message;
    const auto options = management::parse_manage_options(request->options);
    ASSERT_TRUE(options.ok()) << name << ": " << options.error().message;
    EXPECT_EQ(options->id, "agent-1");
  }
  // Without `expected` in the file the member stays empty; a null or partial record would have
  // been an error instead.
  EXPECT_FALSE(management::parse_settings_update(golden("settings.json"))->expected);
  const auto update = management::parse_settings_update(golden("settings_expected.json"));
  ASSERT_TRUE(update.ok()) << update.error().message;
  EXPECT_EQ(update->context_messages, -1);
  EXPECT_EQ(update->expected->get()["name"], "Old");
}

}  // namespace
}  // namespace brackwen::worker
