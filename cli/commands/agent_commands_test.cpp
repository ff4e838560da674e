// The option checks, request plans and reply checks of the Agent commands,
// in-process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "cli/commands/agent_create.h"
#include "cli/commands/agent_manage.h"
#include "testing/temp_dir.h"

namespace brackwen::cli {
namespace {

namespace fs = std::filesystem;

// A canonical ID is a prefix and 32 lowercase hex digits. The letters a, b and c are hex digits,
// so these three pass; the tests get bad IDs by shortening them or by using upper case.
const std::string kTopic = "topic_" + std::string(32, 'a');
const std::string kConnection = "agtc_" + std::string(32, 'b');
const std::string kDevice = "dev_" + std::string(32, 'c');
const std::string kUnconfirmed =
    "The API write could not be confirmed. Check its result before retrying.";

// Replaces PATH for the life of the object. The old value is copied in the member initializer,
// which runs before the body calls setenv; a pointer kept from getenv could be invalid after that
// call.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) : old_(std::getenv("PATH")) {
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// The lookup judges a file by its type and permissions and does not run it, so a one-line script
// is enough. Mode 0600 gives a regular file that must be passed over.
void make_executable(const fs::path& path, unsigned mode = 0700) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
}

// Gives each test its own folder in which bin/jcode is the one harness on PATH. Members are
// destroyed in reverse order, so PATH is restored before the folder it points into is removed.
class AgentCreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lookup returns canonical paths. If the temporary folder lay behind a symbolic link,
    // expected paths built from the raw name would not match.
    root_ = fs::canonical(temp_.path());
    make_executable(root_ / "bin" / "jcode");
    path_.emplace((root_ / "bin").string());
  }
  // Runs before temp_ is destroyed, so the process is not left standing in a removed folder, and
  // the next test starts from the usual one.
  void TearDown() override { fs::current_path(cwd_); }
  // Starts from a set of options that passes and lets extra replace or add single entries: {"id",
  // "Scout"} changes only the slug. It cannot take an option away, so the case without a
  // description erases it from the result.
  OptionMap options(OptionMap extra = {}) const {
    OptionMap all = {{"id", "scout"}, {"description", "Reviews changes"}, {"topic-id", kTopic}};
    for (auto& [key, value] : extra) all[key] = value;
    return all;
  }

  // Taken when the fixture is constructed, before a test body can change the current folder.
  fs::path cwd_ = fs::current_path();
  testing::TempDir temp_;
  fs::path root_;
  // Optional because the value depends on root_, which is known only in SetUp.
  std::optional<ScopedPath> path_;
};

// The checks in run_agent_create stop at the first failure, so each refused case spoils one thing
// and leaves the options tested earlier valid. The limits are tried from both sides: 500 letters
// inside blanks pass and 501 fail, 80 name bytes inside blanks pass and 81 fail. A tab at the end
// of a name is refused because control characters are looked for before trimming. The lone "é"
// passes as a letter, while "123 - 456!" has none.
TEST_F(AgentCreateTest, OptionChecks) {
  const std::string role = "Supply an Agent role in --description (1–500 characters).";
  const std::string topic = "Supply a canonical Topic ID with --topic-id.";
  const std::string adopt =
      "To adopt a grant, supply both --connection-id and its private --token-file.";
  const std::string name = "Choose a shorter, single-line Agent name (up to 80 UTF-8 bytes).";
  const std::string local = "Supply a nonempty local path.";
  const struct {
    const char* what;
    OptionMap options;
    // Empty when the options must be accepted; otherwise the exact text of the usage error.
    std::string message;
  } cases[] = {
      {"bad slug", options({{"id", "Scout"}}),
       "Supply a lowercase Agent slug (up to 40 characters) in --id."},
      {"no description",
       [&] {
         OptionMap o = options();
         o.erase("description");
         return o;
       }(),
       role},
      {"blank description", options({{"description", "   "}}), role},
      {"digits and punctuation", options({{"description", "123 - 456!"}}), role},
      {"501 letters", options({{"description", std::string(501, 'a')}}), role},
      {"a line feed", options({{"description", "one\ntwo"}}), role},
      {"a non-ASCII letter only", options({{"description", "é"}}), ""},
      {"500 letters in blanks", options({{"description", "  " + std::string(500, 'a') + " "}}), ""},
      {"upper-case topic", options({{"topic-id", "topic_" + std::string(32, 'A')}}), topic},
      {"other harness's env file", options({{"codex-env-file", "x"}}),
       "Harness flags must match --harness."},
      {"token file alone", options({{"token-file", "t"}}), adopt},
      {"bad connection", options({{"connection-id", "agtc_1"}, {"token-file", "t"}}), adopt},
      {"80 bytes in blanks", options({{"name", " " + std::string(80, 'n') + " "}}), ""},
      {"81 bytes", options({{"name", std::string(81, 'n')}}), name},
      {"a tab at the end", options({{"name", "Scout\t"}}), name},
      {"no harness", options({{"jcode", "absent"}}),
       "Supply an executable with --jcode or put jcode on PATH or in ~/.local/bin."},
      {"blank env file", options({{"jcode-env-file", " "}}), local},
      {"blank token file", options({{"connection-id", kConnection}, {"token-file", ""}}), local},
  };
  for (const auto& c : cases) {
    // A default WorkspaceSelection stands for the jcode harness without a project, which is why
    // --codex-env-file counts as the other harness's flag.
    auto body = run_agent_create(c.options, WorkspaceSelection{});
    if (c.message.empty()) {
      EXPECT_TRUE(body.ok()) << c.what << ": " << body.error().message;
    } else {
      ASSERT_FALSE(body.ok()) << c.what;
      EXPECT_EQ(body.error().code, "invalid_usage") << c.what;
      EXPECT_EQ(body.error().message, c.message) << c.what;
      EXPECT_EQ(body.error().exit_status, kExitUsage) << c.what;
    }
  }
}

TEST_F(AgentCreateTest, TheRegistrationOptionsAreSortedAndResolved) {
  // Relative options are resolved against the current folder, so the expected paths hold only from
  // root_.
  fs::current_path(root_);
  // A blank name falls back to the slug, giving "scout". The description loses its outer blanks
  // but keeps the two inside.
  auto plain = run_agent_create(options({{"name", "   "}, {"description", " Reviews  changes "}}),
                                WorkspaceSelection{});
  ASSERT_TRUE(plain.ok());
  // Comparing the whole text pins the alphabetical order of the keys and also shows that nothing
  // else is sent: without the options there is no baseline, connectionId or credentialFile, while
  // jcodeEnvFile is present and empty.
  EXPECT_EQ(plain->dump(), R"({"description":"Reviews  changes","harness":"jcode","id":"scout",)"
                           R"("jcode":")" +
                               (root_ / "bin/jcode").string() +
                               R"(","jcodeEnvFile":"","name":"scout","topicId":")" + kTopic +
                               R"(","workspaceRead":false})");
  // The env folder does not exist. "env/../jcode.env" is shortened as text to jcode.env under
  // root_, so neither the folder nor the file has to be there.
  auto adopting = run_agent_create(options({{"name", " Scout "},
                                            {"baseline", "refs/heads/dev"},
                                            {"jcode-env-file", "env/../jcode.env"},
                                            {"connection-id", kConnection},
                                            {"token-file", "token"}}),
                                   WorkspaceSelection{"/project", "jcode"});
  ASSERT_TRUE(adopting.ok());
  EXPECT_EQ((*adopting)["name"], "Scout");
  EXPECT_EQ((*adopting)["baseline"], "refs/heads/dev");
  EXPECT_EQ((*adopting)["jcodeEnvFile"], (root_ / "jcode.env").string());
  EXPECT_EQ((*adopting)["credentialFile"], (root_ / "token").string());
  EXPECT_EQ((*adopting)["connectionId"], kConnection);
  // The project folder is not part of this body, even though the selection has one;
  // run_agent_registration adds it as "repo" just before sending.
  EXPECT_FALSE(adopting->contains("repo"));
}

// Covers the order of the search and what it passes over. An entry must begin with a slash, so
// "bin" is skipped although bin/jcode exists under the current folder, and so is the empty entry
// that "::" makes. A value with a slash is tried as it stands: "./jcode" fails although both PATH
// and the home folder have a jcode. "jcode.cmd" is an ordinary bare name that matches no file.
TEST_F(AgentCreateTest, HarnessLookup) {
  const fs::path home = root_ / "home";
  make_executable(home / ".local/bin/jcode");
  // A regular file without an execute bit, to be skipped in favour of a later entry.
  make_executable(root_ / "plain/jcode", 0600);
  // A folder with the harness's name. Folders usually have execute bits, so only the test of the
  // file type keeps it out.
  fs::create_directories(root_ / "dir/jcode");
  make_executable(root_ / "real/harness");
  fs::create_directories(root_ / "links");
  // The expected result is the target, real/harness, and not the link.
  fs::create_symlink(root_ / "real/harness", root_ / "links/jcode");
  // Needed by the cases with relative values, which are resolved from here.
  fs::current_path(root_);
  const std::string bin = (root_ / "bin/jcode").string();
  const std::string local = (home / ".local/bin/jcode").string();
  const struct {
    const char* what;
    std::string value;
    // No value means that the variable is unset, which is not the same as an empty PATH.
    std::optional<std::string> path;
    std::optional<std::string> home;
    std::optional<std::string> found;
  } cases[] = {
      {"on PATH", "jcode", (root_ / "bin").string(), std::nullopt, bin},
      {"relative entries skipped", "jcode", "bin:" + (root_ / "dir").string(), std::nullopt,
       std::nullopt},
      {"a folder and a plain file skipped", "jcode",
       (root_ / "dir").string() + "::" + (root_ / "plain").string() + ":" +
           (root_ / "bin").string(),
       std::nullopt, bin},
      {"a link resolved", "jcode", (root_ / "links").string(), std::nullopt,
       (root_ / "real/harness").string()},
      {"~/.local/bin after PATH", "jcode", (root_ / "dir").string(), home.string(), local},
      {"PATH first", "jcode", (root_ / "bin").string(), home.string(), bin},
      {"no PATH", "jcode", std::nullopt, home.string(), local},
      {"a relative path", "bin/jcode", std::nullopt, std::nullopt, bin},
      {"a path is not searched", "./jcode", (root_ / "bin").string(), home.string(), std::nullopt},
      {"a script name", "jcode.cmd", (root_ / "bin").string(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_harness_executable(c.value, c.path, c.home), c.found) << c.what;
  }
}

// A reply that passes for the slug scout, kTopic and a separate workspace. Its eleven members are
// the ones check_create_receipt copies into its result, so the accepted cases can compare against
// the reply itself.
Json receipt() {
  return {{"agent_dm", false},
          {"baseline", "main"},
          {"connection_id", kConnection},
          {"device_id", kDevice},
          {"harness", "jcode"},
          {"id", "scout"},
          {"registered", true},
          {"subscribed", true},
          {"topic_id", kTopic},
          {"workspace", "/state/worktree-scout"},
          {"workspace_access", "read-only"}};
}

// Each case changes one member of a good reply, or one option or the selection, so a refusal can
// be traced to that change. The access message is expected when workspace_access is wrong or the
// reply is no object, because that test comes first; all later mismatches share kUnconfirmed.
TEST(AgentReceipt, OnlyAReceiptThatConfirmsTheRequestPasses) {
  const OptionMap base = {{"id", "scout"}, {"topic-id", kTopic}};
  // Has no project root, so the receipt must name the baseline "main".
  const WorkspaceSelection separate;
  // With a project root, a nonempty baseline is enough unless the options ask for a certain one.
  // For "refs/heads/dev" the receipt may say either that or "dev".
  const WorkspaceSelection project{"/project", "jcode"};
  // Returns a good receipt with one member replaced, or removed when the value is the discarded
  // marker.
  auto with = [](const char* name, Json value) {
    Json r = receipt();
    if (value.is_discarded()) {
      r.erase(name);
    } else {
      r[name] = std::move(value);
    }
    return r;
  };
  // insert leaves keys already in base alone, so this can add options but not change the id or
  // topic.
  auto plus = [&](OptionMap extra) {
    OptionMap all = base;
    all.insert(extra.begin(), extra.end());
    return all;
  };
  // A discarded value marks a member to remove. Null would not do as the marker, because it is a
  // value that a reply can really hold.
  const Json missing = Json(Json::value_t::discarded);
  const std::string access =
      "The Runtime did not confirm the requested workspace access. Verify the signed-in Human's "
      "grant and local binding as described in 'tolve help agent access' before retrying.";
  const struct {
    const char* what;
    Json reply;
    OptionMap options;
    const WorkspaceSelection* selection;
    std::string message;  // empty: accepted
  } cases[] = {
      {"as asked", receipt(), base, &separate, ""},
      {"extra members dropped", with("extra", 1), base, &separate, ""},
      {"not an object", Json::array(), base, &separate, access},
      {"file access", with("workspace_access", "workspace-read"), base, &separate, access},
      {"another id", with("id", "other"), base, &separate, kUnconfirmed},
      {"another topic", with("topic_id", "topic_" + std::string(32, 'f')), base, &separate,
       kUnconfirmed},
      {"another harness", with("harness", "codex"), base, &separate, kUnconfirmed},
      {"no connection", with("connection_id", missing), base, &separate, kUnconfirmed},
      {"bad device", with("device_id", "dev_1"), base, &separate, kUnconfirmed},
      {"adopted connection differs", receipt(),
       plus({{"connection-id", "agtc_" + std::string(32, 'e')}}), &separate, kUnconfirmed},
      {"adopted connection", receipt(), plus({{"connection-id", kConnection}}), &separate, ""},
      {"separate workspace not on main", with("baseline", "dev"), base, &separate, kUnconfirmed},
      {"project on any branch", with("baseline", "dev"), base, &project, ""},
      {"project with an empty baseline", with("baseline", ""), base, &project, kUnconfirmed},
      {"baseline by branch name", with("baseline", "dev"), plus({{"baseline", "refs/heads/dev"}}),
       &project, ""},
      {"baseline as given", with("baseline", "refs/heads/dev"),
       plus({{"baseline", "refs/heads/dev"}}), &project, ""},
      {"another baseline", with("baseline", "main"), plus({{"baseline", "dev"}}), &project,
       kUnconfirmed},
      {"relative workspace", with("workspace", "state/worktree"), base, &separate, kUnconfirmed},
      {"not subscribed", with("subscribed", false), base, &separate, kUnconfirmed},
      {"registered as text", with("registered", "true"), base, &separate, kUnconfirmed},
      {"no direct-message flag", with("agent_dm", missing), base, &separate, kUnconfirmed},
  };
  for (const auto& c : cases) {
    auto result = check_create_receipt(c.reply, c.options, *c.selection);
    if (c.message.empty()) {
      ASSERT_TRUE(result.ok()) << c.what;
      // Members outside the known list are dropped from the result, so "extra" must be gone. For
      // the other cases the erase does nothing.
      Json expected = c.reply;
      expected.erase("extra");
      EXPECT_EQ(*result, expected) << c.what;
    } else {
      ASSERT_FALSE(result.ok()) << c.what;
      EXPECT_EQ(result.error().code, "request_unconfirmed") << c.what;
      EXPECT_EQ(result.error().message, c.message) << c.what;
      // A reply that does not confirm the request is reported as unavailable, not as wrong usage,
      // since the options had already been accepted.
      EXPECT_EQ(result.error().exit_status, kExitUnavailable) << c.what;
    }
  }
}

// Builds plans without sending them, from options and small files in a temporary folder. An
// accepted case fixes the method, path, body and expected status; a refused one fixes the error
// code and text.
TEST(AgentManagement, RequestPlans) {
  testing::TempDir dir;
  const Json settings = {{"name", "Scout"},         {"introduction", "Hi"},
                         {"newMessages", "notify"}, {"replyPolicy", "mentions"},
                         {"lazyLoading", false},    {"contextMessages", 20}};
  // Writes the text under the given name and returns the path. A second call with the same name
  // replaces the contents.
  auto settings_file = [&](const std::string& name, const std::string& text) {
    const fs::path path = dir.path() / name;
    std::ofstream(path) << text;
    return path.string();
  };
  // The document has seven members: the six settings and "expected", which repeats them as the
  // previous values. The text in exact puts "expected" first by gluing the settings on without
  // their opening brace, so a body that was parsed and written again would not match it.
  Json document = settings;
  document["expected"] = settings;
  // White space and member order reach the Daemon as written.
  const std::string exact =
      "{ \"expected\": " + settings.dump() + ",\n" + settings.dump().substr(1);
  // Blanks after the object are legal JSON, so the file is exactly 16384 bytes, 16 KiB, and still
  // valid. The limit counts these blanks as well, and the body sent must keep them.
  const std::string padded =
      settings_file("padded", document.dump() + std::string(16384 - document.dump().size(), ' '));
  auto broken = [&](const char* name, Json value) {
    Json d = document;
    d[name] = std::move(value);
    return settings_file(std::string("broken-") + name, d.dump());
  };
  Json eighth = document;
  eighth["more"] = 1;
  // The outer document still has its seven members; the surplus one is inside "expected", so the
  // inner object has to be counted too.
  Json expected_seventh = document;
  expected_seventh["expected"]["more"] = 1;
  Json no_expected = document;
  no_expected.erase("expected");
  // Puts back a member so that the count stays seven. The refusal then has to come from the
  // missing name and not from a wrong total.
  no_expected["other"] = 1;

  const std::string six =
      "Supply the six Agent settings fields and their previous values in expected.";
  const std::string choose =
      "Choose exactly one: --mode workspace-read, --mode workspace-full, or --revoke to remove "
      "file access.";
  const std::string bad_id =
      "Use a canonical Agent connection ID (agtc_ followed by 32 lowercase hex digits).";
  // One request to plan and its result. Where code is set the plan must fail, and method, path,
  // body and status are not looked at.
  struct Case {
    const char* what;
    CommandKind kind;
    // The route for kManagedAgentAction and the connection ID for the other kinds, matching the
    // two builders called in the loop.
    std::string route_or_id;
    OptionMap options;
    std::string method;
    std::string path;
    std::string body;
    std::uint16_t status;
    std::string code = {};
    std::string message = {};
  };
  // Exactly one of --mode and --revoke is allowed, and "read-only" is no --mode value: revoking is
  // what sends it. Both workspace modes are refused before a request exists, each with its own
  // code. The upper-case ID is given without --yes, yet the ID error is expected, which fixes the
  // order of those two tests. A body file has two limits: 16385 bytes break the 16 KiB limit on
  // settings, while 2 MiB of padding breaks the 1 MiB limit on the file and gets a different
  // message.
  const Case cases[] = {
      {"pause",
       CommandKind::kManagedAgentAction,
       "/local/v1/managed-agents/pause",
       {{"id", "scout"}},
       "POST",
       "/local/v1/managed-agents/pause",
       R"({"options":{"id":"scout"}})",
       204},
      {"revoke access",
       CommandKind::kManagedAgentAction,
       std::string(kAccessRoute),
       {{"id", "scout"}, {"revoke", "true"}},
       "POST",
       std::string(kAccessRoute),
       R"({"mode":"read-only","options":{"id":"scout"}})",
       200},
      {"mode and revoke",
       CommandKind::kManagedAgentAction,
       std::string(kAccessRoute),
       {{"id", "scout"}, {"mode", "workspace-read"}, {"revoke", "true"}},
       "",
       "",
       "",
       0,
       "invalid_usage",
       choose},
      {"neither",
       CommandKind::kManagedAgentAction,
       std::string(kAccessRoute),
       {{"id", "scout"}},
       "",
       "",
       "",
       0,
       "invalid_usage",
       choose},
      {"read-only by name",
       CommandKind::kManagedAgentAction,
       std::string(kAccessRoute),
       {{"id", "scout"}, {"mode", "read-only"}},
       "",
       "",
       "",
       0,
       "invalid_usage",
       choose},
      {"read access",
       CommandKind::kManagedAgentAction,
       std::string(kAccessRoute),
       {{"id", "scout"}, {"mode", "workspace-read"}},
       "",
       "",
       "",
       0,
       "workspace_read_unsupported",
       "Linux Jcode does not support file access. Neither workspace-read nor workspace-full is "
       "available."},
      {"full access",
       CommandKind::kManagedAgentAction,
       std::string(kAccessRoute),
       {{"id", "scout"}, {"mode", "workspace-full"}},
       "",
       "",
       "",
       0,
       "workspace_full_unsupported",
       "Linux Jcode does not support file access. Neither workspace-read nor workspace-full is "
       "available."},
      {"no id",
       CommandKind::kManagedAgentAction,
       "/local/v1/managed-agents/resume",
       {},
       "",
       "",
       "",
       0,
       "invalid_usage",
       "Supply a lowercase Agent slug (up to 40 characters) in --id."},
      {"revoke",
       CommandKind::kAgentRevoke,
       kConnection,
       {},
       "DELETE",
       "/v1/agent/connections/" + kConnection,
       "",
       204},
      {"remove",
       CommandKind::kAgentRemove,
       kConnection,
       {{"yes", "true"}},
       "DELETE",
       "/local/v1/agents/" + kConnection,
       "",
       204},
      {"remove without yes",
       CommandKind::kAgentRemove,
       kConnection,
       {},
       "",
       "",
       "",
       0,
       "invalid_usage",
       "Pass --yes to revoke the grant and remove the local Agent."},
      {"the id is tested first",
       CommandKind::kAgentRemove,
       "agtc_" + std::string(32, 'B'),
       {},
       "",
       "",
       "",
       0,
       "invalid_usage",
       bad_id},
      {"settings",
       CommandKind::kAgentSettingsSet,
       kConnection,
       {{"body-file", settings_file("exact", exact)}},
       "PUT",
       "/local/v1/agents/" + kConnection,
       exact,
       200},
      {"16384 bytes",
       CommandKind::kAgentSettingsSet,
       kConnection,
       {{"body-file", padded}},
       "PUT",
       "/local/v1/agents/" + kConnection,
       document.dump() + std::string(16384 - document.dump().size(), ' '),
       200},
      {"16385 bytes",
       CommandKind::kAgentSettingsSet,
       kConnection,
       {{"body-file",
         settings_file("big", document.dump() + std::string(16385 - document.dump().size(), ' '))}},
       "",
       "",
       "",
       0,
       "invalid_usage",
       "Agent settings must fit in 16 KiB."},
      {"2 MiB",
       CommandKind::kAgentSettingsSet,
       kConnection,
       {{"body-file", settings_file("huge", document.dump() + std::string(2 << 20, ' '))}},
       "",
       "",
       "",
       0,
       "invalid_usage",
       "--body-file must be a regular file containing one UTF-8 JSON object of at most 1 MiB."},
      {"no body file",
       CommandKind::kAgentSettingsSet,
       kConnection,
       {},
       "",
       "",
       "",
       0,
       "invalid_usage",
       "Supply --body-file with the new and expected settings."},
      {"fractional count",
       CommandKind::kAgentSettingsSet,
       kConnection,
       {{"body-file", broken("contextMessages", 20.5)}},
       "",
       "",
       "",
       0,
       "invalid_usage",
       six},
      {"negative count",
       CommandKind::kAgentSettingsSet,
       kConnection,
       {{"body-file", broken("contextMessages", -1)}},
       "",
       "",
       "",
       0,
       "invalid_usage",
       six},
      {"count as text",
       CommandKind::kAgentSettingsSet,
       kConnection,
       {{"body-file", broken("contextMessages", "20")}},
       "",
       "",
       "",
       0,
       "invalid_usage",
       six},
      {"flag as text",
       CommandKind::kAgentSettingsSet,
       kConnection,
       {{"body-file", broken("lazyLoading", "false")}},
       "",
       "",
       "",
       0,
       "invalid_usage",
       six},
      {"an eighth member",
       CommandKind::kAgentSettingsSet,
       kConnection,
       {{"body-file", settings_file("eighth", eighth.dump())}},
       "",
       "",
       "",
       0,
       "invalid_usage",
       six},
      {"a seventh expected member",
       CommandKind::kAgentSettingsSet,
       kConnection,
       {{"body-file", settings_file("seventh", expected_seventh.dump())}},
       "",
       "",
       "",
       0,
       "invalid_usage",
       six},
      {"no expected",
       CommandKind::kAgentSettingsSet,
       kConnection,
       {{"body-file", settings_file("no-expected", no_expected.dump())}},
       "",
       "",
       "",
       0,
       "invalid_usage",
       six},
  };
  for (const Case& c : cases) {
    // Access, pause and resume go through one builder, while the kinds that act on a connection ID
    // go through the other.
    auto plan = c.kind == CommandKind::kManagedAgentAction
                    ? build_managed_agent_action(c.route_or_id, c.options)
                    : build_agent_connection_request(c.kind, c.route_or_id, c.options);
    if (c.code.empty()) {
      ASSERT_TRUE(plan.ok()) << c.what << ": " << plan.error().message;
      EXPECT_EQ(plan->method, c.method) << c.what;
      EXPECT_EQ(plan->path, c.path) << c.what;
      EXPECT_EQ(plan->body, c.body) << c.what;
      EXPECT_EQ(plan->expected_status, c.status) << c.what;
      // None of these plans may carry an idempotency key.
      EXPECT_FALSE(plan->idempotency_key) << c.what;
    } else {
      ASSERT_FALSE(plan.ok()) << c.what;
      EXPECT_EQ(plan.error().code, c.code) << c.what;
      EXPECT_EQ(plan.error().message, c.message) << c.what;
      // The unsupported access modes count as usage errors as well, though their codes differ from
      // invalid_usage.
      EXPECT_EQ(plan.error().exit_status, kExitUsage) << c.what;
    }
  }
}

// A text reply is invalid_response, while JSON that does not match is request_unconfirmed. Unlike
// the create receipt, an access reply with an extra member is refused instead of trimmed.
TEST(AgentManagement, AccessAndSettingsReplies) {
  // The reply is checked against these options, so a correct mode for the Agent "other" still
  // fails.
  const OptionMap revoke = {{"id", "scout"}, {"revoke", "true"}};
  const Json granted = {{"id", "scout"}, {"workspace_access", "read-only"}};
  const struct {
    const char* what;
    DaemonReply reply;
    std::string code;
  } access[] = {
      {"exact", DaemonReply(Json(granted)), ""},
      {"an extra member",
       DaemonReply(Json{{"id", "scout"}, {"workspace_access", "read-only"}, {"x", 1}}),
       "request_unconfirmed"},
      {"another mode", DaemonReply(Json{{"id", "scout"}, {"workspace_access", "workspace-read"}}),
       "request_unconfirmed"},
      {"another Agent", DaemonReply(Json{{"id", "other"}, {"workspace_access", "read-only"}}),
       "request_unconfirmed"},
      {"null", DaemonReply(Json()), "request_unconfirmed"},
      {"text", DaemonReply(ReplyText{"ok"}), "invalid_response"},
  };
  for (const auto& c : access) {
    auto checked = check_access_reply(c.reply, revoke);
    if (c.code.empty()) {
      ASSERT_TRUE(checked.ok()) << c.what;
      // The accepted reply is rewritten for output: "read-only" becomes a null workspace_access,
      // and workspace_access_revoked is added.
      EXPECT_EQ(std::get<Json>(*checked).dump(),
                R"({"id":"scout","workspace_access":null,"workspace_access_revoked":true})");
    } else {
      ASSERT_FALSE(checked.ok()) << c.what;
      EXPECT_EQ(checked.error().code, c.code) << c.what;
    }
  }

  // Uses the lowest count, an unsigned 0, which must be accepted.
  const Json settings = {{"name", "Scout"},         {"introduction", "Hi"},
                         {"newMessages", "notify"}, {"replyPolicy", "mentions"},
                         {"lazyLoading", true},     {"contextMessages", 0u}};
  Json seventh = settings;
  seventh["expected"] = settings;
  Json too_big = settings;
  // This is 2 to the power 64, one more than an unsigned 64-bit integer holds, so the JSON library
  // stores it as a floating-point number and it no longer counts as an integer. The value below,
  // one less, still fits.
  too_big["contextMessages"] = Json::parse("18446744073709551616");
  Json largest = settings;
  largest["contextMessages"] = Json::parse("18446744073709551615");
  const struct {
    const char* what;
    DaemonReply reply;
    std::string code;
  } changed[] = {
      {"six settings", DaemonReply(Json(settings)), ""},
      {"the largest count", DaemonReply(Json(largest)), ""},
      {"a count beyond 64 bits", DaemonReply(Json(too_big)), "request_unconfirmed"},
      {"seven members", DaemonReply(Json(seventh)), "request_unconfirmed"},
      {"text", DaemonReply(ReplyText{"{}"}), "invalid_response"},
  };
  for (const auto& c : changed) {
    auto checked = check_settings_reply(c.reply);
    if (c.code.empty()) {
      ASSERT_TRUE(checked.ok()) << c.what;
      // Accepted settings come back unchanged, unlike the access reply above.
      EXPECT_EQ(*checked, c.reply) << c.what;
    } else {
      ASSERT_FALSE(checked.ok()) << c.what;
      EXPECT_EQ(checked.error().code, c.code) << c.what;
    }
  }
}

}  // namespace
}  // namespace brackwen::cli
