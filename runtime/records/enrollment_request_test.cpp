/*
 * Pins down which request bodies are accepted, which member each name or position fills, and the
 * exact bytes written for `manage`. The read tests feed tables of JSON texts to the reader and
 * compare whole structs against expected ones. The write tests go through the reader first or fill
 * a struct directly, then compare the encoded text or count the members. Together they cover the
 * two places where reading and writing differ: flags that accept a single value, and options left
 * out at their defaults.
 */
#include "runtime/records/enrollment_request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "local-ipc/json/json_writer.h"
#include "testing/json_test_support.h"

namespace brackwen::records {

using namespace json;
namespace {

using json::testing::expect_read_cases;
using json::testing::ReadCase;

// Wraps an options value, object or array, in the smallest body that reads, since "options" is the
// one required member. The text is pasted in unescaped, so it must be JSON already.
std::string with_options(std::string_view options) {
  return R"({"options":)" + std::string(options) + "}";
}

// Covers both forms of the record. An array may stop early once the required members are given, so
// `[{}]` reads and `[]` does not, while a sixth element is one too many. Null is refused for
// defaulted members as well: leaving a member out is the way to get its default. In the long
// option arrays, 17 texts are followed by workspaceRead and workspaceFull, so `false,true` reads
// and `false,false` fails because workspaceFull accepts true alone.
TEST(ReadEnrollmentRequest, Table) {
  const ReadCase cases[] = {
      {R"({})", false},
      {R"({"options":{}})", true},
      {R"({"options":[]})", true},
      {R"([])", false},
      {R"([{}])", true},
      {R"([{},["a"],true,false,"m"])", true},
      {R"([{},["a"],true,false,"m",1])", false},
      {R"({"options":null})", false},
      {R"({"options":{},"initialFiles":null})", false},
      {R"({"options":{},"initialFiles":["a",1]})", false},
      {R"({"options":{},"initializeRepo":null})", false},
      {R"({"options":{},"reuse":"true"})", false},
      {R"({"options":{},"mode":null})", false},
      {R"({"options":{},"mode":"adopt","reuse":true,"initializeRepo":true,"initialFiles":[]})",
       true},
      {R"({"options":{},"extra":1})", false},
      {R"({"options":{},"options":{}})", false},
      {with_options(R"({"harness":null})"), false},
      {with_options(R"({"harness":"jcode","jcode":"","jcodeEnvFile":"/e"})"), true},
      {with_options(R"({"name":"a","name":"a"})"), false},
      {with_options(R"({"unknown":""})"), false},
      {with_options(R"({"workspaceFull":true})"), true},
      {with_options(R"({"workspaceFull":false})"), false},
      {with_options(R"({"workspaceFull":null})"), false},
      {with_options(R"({"workspaceFull":1})"), false},
      {with_options(R"({"workspaceRead":false})"), true},
      {with_options(R"({"workspaceRead":null})"), false},
      {with_options(R"({"connectionId":"not-an-id","repo":"relative"})"), true},  // not checked
      {with_options(R"(["i","n"])"), true},
      {with_options(R"(["","","","","","","","","","","","","","","","","",false,true])"), true},
      {with_options(R"(["","","","","","","","","","","","","","","","","",false,false])"), false},
      {with_options(R"(["","","","","","","","","","","","","","","","","",false,true,1])"), false},
  };
  expect_read_cases(read_enrollment_request, cases);
}

// Both empty option forms must give the same struct as default construction. The fuller body then
// leaves out "initializeRepo" and puts "mode" first, which shows that named members may come in a
// different order from the field list.
TEST(ReadEnrollmentRequest, DefaultsAndValues) {
  auto bare = read_enrollment_request(R"({"options":{}})");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(*bare, EnrollmentRequest{});
  auto positional = read_enrollment_request(R"({"options":[]})");
  ASSERT_TRUE(positional.ok());
  EXPECT_EQ(*positional, EnrollmentRequest{});

  auto full = read_enrollment_request(
      R"({"mode":"m","options":{"id":"a1","topicId":"topic_1","jcode":"x","workspaceRead":true,)"
      R"("workspaceFull":true},"initialFiles":["f"],"reuse":true})");
  // Stops the test here on a refused body, because the checks below dereference the result.
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->options.id, "a1");
  EXPECT_EQ(full->options.topic_id, "topic_1");
  EXPECT_EQ(full->options.jcode, "x");
  EXPECT_TRUE(full->options.workspace_read);
  EXPECT_TRUE(full->options.workspace_full);
  EXPECT_EQ(full->initial_files, std::vector<std::string>{"f"});
  EXPECT_TRUE(full->reuse);
  EXPECT_FALSE(full->initialize_repo);
  EXPECT_EQ(full->mode, "m");
}

// Every option with a value of its own, so that a member bound to the wrong
// name shows.
EnrollmentOptions every_option() {
  // The members are set in the order of the positional form, so this list can be checked side by
  // side with the array in the test below.
  EnrollmentOptions o;
  o.id = "i";
  o.name = "n";
  o.description = "de";
  o.repo = "/r";
  o.baseline = "b";
  o.connection_id = "co";
  o.topic_id = "t";
  o.device_id = "dv";
  o.credential_file = "/cf";
  o.claude_env_file = "/le";
  o.claude = "/l";
  o.harness = "h";
  o.codex_env_file = "/xe";
  o.codex = "/x";
  o.jcode_env_file = "/je";
  o.jcode = "/j";
  o.context_file = "ctx";
  o.workspace_read = true;
  o.workspace_full = true;
  return o;
}

// The same 19 values are given once as an object and once as an array, and both must equal
// `every_option()`. The array has no names to guide it, so a row moved in the shared option list
// fails here even when the named form still passes.
TEST(ReadEnrollmentOptions, EveryOptionByNameAndByPosition) {
  const std::string named =
      R"({"id":"i","name":"n","description":"de","repo":"/r","baseline":"b","connectionId":"co",)"
      R"("topicId":"t","deviceId":"dv","credentialFile":"/cf","claudeEnvFile":"/le","claude":"/l",)"
      R"("harness":"h","codexEnvFile":"/xe","codex":"/x","jcodeEnvFile":"/je","jcode":"/j",)"
      R"("contextFile":"ctx","workspaceRead":true,"workspaceFull":true})";
  const std::string positional =
      R"(["i","n","de","/r","b","co","t","dv","/cf","/le","/l","h","/xe","/x","/je","/j","ctx",)"
      R"(true,true])";
  for (const std::string& options : {named, positional}) {
    auto read = read_enrollment_request(with_options(options));
    // Prints the options text and the reader's message, since a failure in this loop does not
    // otherwise tell which of the two forms was refused.
    ASSERT_TRUE(read.ok()) << options << " -> " << read.error().message;
    EXPECT_EQ(read->options, every_option()) << options;
  }
}

// Each option alone: a value of its kind reads, anything else is refused.
TEST(ReadEnrollmentOptions, EachOptionsKind) {
  const std::string_view texts[] = {
      "id",           "name",     "description",    "repo",          "baseline",   "connectionId",
      "topicId",      "deviceId", "credentialFile", "claudeEnvFile", "claude",     "harness",
      "codexEnvFile", "codex",    "jcodeEnvFile",   "jcode",         "contextFile"};
  // Builds a body with a single option. The value is raw JSON, so a text has to bring its own
  // quotes: `"v"` with quotes is a string, while `1` is a number.
  const auto option = [](std::string_view name, std::string_view value) {
    return with_options("{\"" + std::string(name) + "\":" + std::string(value) + "}");
  };
  // Ends up with 118 rows: 17 text options with six values each, five flag values for each of two
  // flags, and six unknown names.
  std::vector<ReadCase> cases;
  for (const std::string_view name : texts) {
    cases.push_back({option(name, R"("v")"), true});
    // An empty text is a value of the right kind, so it reads, unlike null in the next row.
    cases.push_back({option(name, R"("")"), true});
    cases.push_back({option(name, "null"), false});
    cases.push_back({option(name, "1"), false});
    cases.push_back({option(name, "true"), false});
    cases.push_back({option(name, R"(["v"])"), false});
  }
  // The two flags differ in one row: false is accepted for workspaceRead and refused for
  // workspaceFull. Neither takes null, a quoted "true" or a number in place of a boolean.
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
    cases.push_back({option("workspaceRead", f.value), f.as_read});
    cases.push_back({option("workspaceFull", f.value), f.as_full});
  }
  // Near misses must not match: "Id" differs in case and "jcodeEnv" is a prefix of a real name.
  // "options" and "mode" are names of the enclosing request and mean nothing one level down. The
  // values are valid texts, so the name is the sole ground for refusal.
  for (const std::string_view unknown : {"Id", "jcodeEnv", "workspace", "options", "mode", ""}) {
    cases.push_back({option(unknown, R"("")"), false});
  }
  expect_read_cases(read_enrollment_request, cases);
}

// Runs each body through the reader and then the writer, and compares whole documents byte for
// byte, so a change in spacing, escaping, member order or omission shows up.
TEST(WriteManageRequest, Bytes) {
  struct Case {
    std::string body;
    std::string_view action;
    std::optional<Timestamp> deadline;
    std::string_view bytes;
  };
  const auto at = [](std::string_view text) { return parse_rfc3339(text); };
  const Case cases[] = {
      {.body = R"({"options":{}})",
       .action = "prepare",
       .deadline = std::nullopt,
       .bytes =
           R"({"action":"prepare","initialFiles":[],"initializeRepo":false,"mode":"","options":{)"
           R"("baseline":"","claude":"","claudeEnvFile":"","codex":"","codexEnvFile":"",)"
           R"("connectionId":"","contextFile":"","credentialFile":"","description":"","deviceId":"",)"
           R"("harness":"","id":"","name":"","repo":"","topicId":"","workspaceRead":false},)"
           R"("reuse":false})"},
      // Empty "jcode" is written like a missing one.
      {.body = R"({"options":{"jcode":"","jcodeEnvFile":""}})",
       .action = "prepare",
       .deadline = std::nullopt,
       .bytes =
           R"({"action":"prepare","initialFiles":[],"initializeRepo":false,"mode":"","options":{)"
           R"("baseline":"","claude":"","claudeEnvFile":"","codex":"","codexEnvFile":"",)"
           R"("connectionId":"","contextFile":"","credentialFile":"","description":"","deviceId":"",)"
           R"("harness":"","id":"","name":"","repo":"","topicId":"","workspaceRead":false},)"
           R"("reuse":false})"},
      {.body = R"({"options":{"id":"a\"1","name":"\u00e9\n","harness":"jcode","jcode":"j",)"
               R"("jcodeEnvFile":"/e","workspaceRead":true,"workspaceFull":true},)"
               R"("initialFiles":["b","a"],"initializeRepo":true,"reuse":true,"mode":"m"})",
       .action = "add",
       .deadline = at("2025-03-01T10:00:00Z"),
       .bytes =
           "{\"action\":\"add\",\"initialFiles\":[\"b\",\"a\"],\"initializeRepo\":true,\"mode\":"
           "\"m\","
           "\"options\":{\"baseline\":\"\",\"claude\":\"\",\"claudeEnvFile\":\"\",\"codex\":\"\","
           "\"codexEnvFile\":\"\",\"connectionId\":\"\",\"contextFile\":\"\",\"credentialFile\":"
           "\"\","
           "\"description\":\"\",\"deviceId\":\"\",\"harness\":\"jcode\",\"id\":\"a\\\"1\","
           "\"jcode\":\"j\",\"jcodeEnvFile\":\"/e\",\"name\":\"\xc3\xa9\\n\",\"repo\":\"\","
           "\"topicId\":\"\",\"workspaceFull\":true,\"workspaceRead\":true},"
           "\"publishBefore\":\"2025-03-01T10:00:00Z\",\"reuse\":true}"},
  };
  for (const Case& c : cases) {
    auto request = read_enrollment_request(c.body);
    ASSERT_TRUE(request.ok()) << c.body;
    auto written = write_manage_request(*request, c.action, c.deadline);
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(*written, c.bytes);
  }
}

// The fraction is written in the fewest groups of three digits that lose nothing. 500,000,000 ns
// gives `.500`, 2,000 ns gives `.000002`, and 1,500 ns needs all nine digits as `.000001500`. Zero
// drops the fraction and its point.
TEST(WriteManageRequest, DeadlineFraction) {
  const auto base = *parse_rfc3339("2025-03-01T10:00:00Z");
  struct Case {
    std::uint32_t nanoseconds;
    std::string_view text;
  };
  const Case cases[] = {
      {0, "2025-03-01T10:00:00Z"},
      {500'000'000, "2025-03-01T10:00:00.500Z"},
      {1'500, "2025-03-01T10:00:00.000001500Z"},
      {2'000, "2025-03-01T10:00:00.000002Z"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the whole second, so that the nanoseconds alone differ
    // between cases.
    Timestamp deadline = base;
    deadline.nanoseconds = c.nanoseconds;
    auto written = write_manage_request(EnrollmentRequest{}, "add", deadline);
    ASSERT_TRUE(written.ok());
    // The closing quote and comma are part of the search, so extra digits after the expected text
    // would fail. The comma is there because "reuse" sorts after "publishBefore".
    EXPECT_NE(written->find(R"("publishBefore":")" + std::string(c.text) + R"(",)"),
              std::string::npos)
        << *written;
  }
}

TEST(WriteEnrollmentOptions, OmitsOnlyTheThreeOptionalMembers) {
  // 19 options less the three that are left out while they hold their defaults.
  EXPECT_EQ(write_enrollment_options(EnrollmentOptions{}).size(), 16u);
  EnrollmentOptions all;
  all.jcode = "j";
  all.jcode_env_file = "e";
  all.workspace_full = true;
  EXPECT_EQ(write_enrollment_options(all).size(), 19u);
  // Not UTF-8: the encoding fails instead of writing a broken document.
  EnrollmentRequest bad;
  // The byte FF cannot occur in UTF-8. Building the JSON object does not report it; the error
  // comes from the encoding step at the end of `write_manage_request`.
  bad.mode = "\xff";
  EXPECT_FALSE(write_manage_request(bad, "add", std::nullopt).ok());
}

}  // namespace
}  // namespace brackwen::records
