// tolve's Agent commands end to end: the real Daemon with the real worker
// beside it, the fake remote service, a stand-in jcode on PATH and real Git.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "local-ipc/local_id.h"
#include "testing/cache_seed.h"
#include "testing/daemon_process.h"
#include "testing/fake_remote/fake_remote_client.h"
#include "testing/saved_session.h"
#include "testing/token_fixtures.h"

namespace brackwen::testing {
namespace tolve_agents_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Env = std::vector<std::pair<std::string, std::string>>;

const std::string kAnn = hex_id("usr_", 1);
const std::string kTopic = hex_id("topic_", 3);
const std::string kAnnToken = ipc::fixtures::human_token("ann_token_0123456789");

// tolve and the Daemon meet through shared paths and one origin: both get the same config and
// state directories and are pointed at fake_.origin(). A test runs tolve() and judges it from
// outside, by exit status, output and files.
class TolveAgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.started());
    // Resolves links in the temporary path, so that paths built under root_ compare equal to
    // resolved ones that a program prints.
    root_ = fs::canonical(temp_.path());
    home_ = root_ / "home";
    config_ = root_ / "config";
    state_ = root_ / "state";
    bin_ = root_ / "bin";
    for (const fs::path& dir : {home_, config_, state_, bin_}) {
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    }
    // The worker registers an Agent only with a model configured; the
    // provider is never called while registering.
    const fs::path env_file = config_ / "jcode.env";
    // The unnamed stream is closed at the end of this statement, so the text is written out before
    // the mode is set and the Daemon starts.
    std::ofstream(env_file)
        << "OPENAI_API_KEY=fake-provider-key\n"
           "OPENAI_BASE_URL=https://127.0.0.1:9/v1\nOPENAI_MODEL=gpt-test\n";
    ::chmod(env_file.c_str(), 0600);
    // The program lies beside tolve under another name; the link gives it the name "jcode" in a
    // directory that tolve() puts on PATH.
    jcode_ = fs::canonical(tolve_program().parent_path() / "stand-in-jcode");
    fs::create_symlink(jcode_, bin_ / "jcode");
    // Seeded before the Daemon starts, so the token and the Topic exist from its first request on.
    ASSERT_TRUE(fake_
                    .seed({{"users", {{{"id", kAnn}, {"name", "Ann"}}}},
                           {"topics", {{{"id", kTopic}, {"participants", {kAnn}}}}},
                           {"tokens", {{{"token", kAnnToken}, {"principal", kAnn}}}}})
                    .ok());
    daemon_ = std::make_unique<DaemonProcess>(
        state_, Env{{"BRACKWEN_API_URL", fake_.origin()}, {"BRACKWEN_CONFIG_DIR", config_}});
    ASSERT_TRUE(daemon_->started()) << daemon_->stderr_so_far();
    ASSERT_TRUE(save_live_session(config_, fake_.origin(), kAnnToken));
  }

  ProcessResult tolve(std::vector<std::string> args, Env extra = {}) const {
    args.insert(args.begin(), tolve_program().string());
    // bin_ comes before the system directories, so its "jcode" is found ahead of an installed one.
    // The extra settings are appended, and a case that repeats a name, such as
    // BRACKWEN_CONFIG_DIR, relies on the later value winning.
    Env env = {{"BRACKWEN_CONFIG_DIR", config_.string()},
               {"BRACKWEN_DAEMON_STATE_DIR", state_.string()},
               {"BRACKWEN_API_URL", fake_.origin()},
               {"HOME", home_.string()},
               {"PATH", "relative/bin:" + bin_.string() + ":/usr/bin:/bin"}};
    env.insert(env.end(), extra.begin(), extra.end());
    return run_program(args, env, std::chrono::seconds(150));
  }

  fs::path project(const std::string& name) const {
    const fs::path dir = home_ / name;
    fs::create_directories(dir);
    // The path stands in single quotes for the shell, so `name` must not contain one. Git needs an
    // identity to commit and the machine may have none, hence the -c options. The empty commit
    // gives main something to start from.
    const std::string line = "cd '" + dir.string() +
                             "' && git init -q -b main . && git -c user.name=T -c "
                             "user.email=t@t.invalid commit -q --allow-empty -m start";
    EXPECT_EQ(std::system(line.c_str()), 0);
    return dir;
  }

  std::vector<std::string> create_args(const std::string& id) const {
    return {"agent",      "create", "--id", id, "--description", " Reviews changes ",
            "--topic-id", kTopic};
  }

  // Members are destroyed from last to first: daemon_ goes before the directories it uses and the
  // service it calls.
  fake_remote::FakeRemote fake_;
  TempDir temp_;
  fs::path root_;
  fs::path home_;
  fs::path config_;
  fs::path state_;
  fs::path bin_;
  fs::path jcode_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// Takes one Agent through its life in order: create, pause, resume, revoke its access, change its
// settings, revoke it and remove it. Later steps need the earlier ones to have worked.
TEST_F(TolveAgentsTest, CreateInTheSeparateWorkspaceThenManageTheAgent) {
  std::vector<std::string> args = create_args("scout");
  args.push_back("--json");
  ProcessResult created = tolve(args);
  ASSERT_EQ(created.exit_code, 0) << created.err << daemon_->stderr_so_far();
  EXPECT_EQ(created.err, "");  // no progress text with --json
  const Json receipt = Json::parse(created.out);
  const std::string connection = receipt.at("connection_id");
  // The directory name is derived from origin, user, Topic and local id, so the same four inputs
  // lead back to the same workspace.
  const fs::path workspace =
      config_ / "agent-repositories" / ipc::derive_local_id(fake_.origin(), kAnn, kTopic, "scout");
  EXPECT_TRUE(fs::is_directory(workspace / ".git"));
  EXPECT_EQ(receipt.at("baseline"), "main");
  EXPECT_EQ(receipt.at("workspace_mode"), "standalone");
  EXPECT_EQ(receipt.at("workspace_access"), "read-only");
  EXPECT_EQ(receipt.at("id"), "scout");
  EXPECT_EQ(receipt.at("topic_id"), kTopic);
  EXPECT_EQ(receipt.at("registered"), true);
  EXPECT_FALSE(receipt.contains("project_root"));
  // Pins the size of the receipt: a member added or dropped fails here even when the checks above
  // pass.
  EXPECT_EQ(receipt.size(), 13u) << created.out;

  const struct {
    std::vector<std::string> args;
    std::string out;
  } steps[] = {
      {{"agent", "pause", "--id", "scout"}, "OK\n"},
      {{"agent", "resume", "--id", "scout"}, "OK\n"},
      {{"agent", "access", "--id", "scout", "--revoke", "--json"},
       R"({"id":"scout","workspace_access":null,"workspace_access_revoked":true})"
       "\n"},
  };
  for (const auto& step : steps) {
    ProcessResult result = tolve(step.args);
    EXPECT_EQ(result.exit_code, 0) << step.args[1] << ": " << result.err;
    EXPECT_EQ(result.out, step.out) << step.args[1];
  }

  // The list reads the new Agent's grant from the cache, which a sync brings
  // in; the background one may not have come round yet.
  ProcessResult synced = tolve({"sync"});
  ASSERT_EQ(synced.exit_code, 0) << synced.err;
  ProcessResult listed = tolve({"agent", "settings", "list", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  // The list is keyed by connection id; at() throws if the new Agent is not in it.
  const Json settings = Json::parse(listed.out).at(connection);
  Json change = settings;
  change["name"] = "Scout Two";
  // The body holds the new name at the top and, under "expected", the settings as they were just
  // read, so the request also states what it believes it is changing.
  change["expected"] = settings;
  const fs::path body = root_ / "settings.json";
  std::ofstream(body) << change.dump(2);
  ProcessResult set =
      tolve({"agent", "settings", "set", connection, "--body-file", body, "--json"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(Json::parse(set.out).at("name"), "Scout Two");

  ProcessResult revoked = tolve({"agent", "revoke", connection});
  EXPECT_EQ(revoked.exit_code, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "OK\n");
  ProcessResult removed = tolve({"agent", "remove", connection, "--yes"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_EQ(removed.out, "OK\n");

  // The workspace stays for a later creation with the same inputs.
  EXPECT_TRUE(fs::is_directory(workspace / ".git"));
}

// Without --json the note about the copy goes to stderr and the result to stdout, so the two are
// checked apart.
TEST_F(TolveAgentsTest, CreateForAProjectPrintsItsProgressAndResult) {
  const fs::path app = project("app");
  std::vector<std::string> args = create_args("builder");
  args.insert(args.end(), {"--repo", app.string(), "--name", "Builder"});
  ProcessResult created = tolve(args);
  ASSERT_EQ(created.exit_code, 0) << created.err << daemon_->stderr_so_far();
  EXPECT_EQ(created.err,
            "Separate copy of the project's committed files. Linux Jcode does not support file "
            "access.\n\tProject: " +
                app.string() + "\n");
  EXPECT_NE(created.out.find("project_root: " + app.string() + "\n"), std::string::npos)
      << created.out;
  EXPECT_NE(created.out.find("workspace_mode: project\n"), std::string::npos);
  // The directory that holds the separate workspaces must not even be made when --repo names a
  // project.
  EXPECT_FALSE(fs::exists(config_ / "agent-repositories"));
}

// Each case adds its words or settings to a create command that is otherwise complete. "no daemon"
// points to a state directory that nothing serves; "no saved session" takes state_ as the config
// directory, while SetUp() saved the session in config_.
TEST_F(TolveAgentsTest, FailuresNameTheirStage) {
  const struct {
    const char* what;
    std::vector<std::string> extra;
    Env env;
    int status;
    std::string code;
    std::string stage;
  } cases[] = {
      {"no harness", {"--jcode", "missing-jcode"}, {}, 2, "invalid_usage", "agent_configuration"},
      {"codex", {"--harness", "codex"}, {}, 2, "agent_harness_unsupported", "agent_configuration"},
      {"the root", {"--repo", "/"}, {}, 2, "project_too_broad", "workspace_selection"},
      {"no daemon",
       {"--state-dir", (root_ / "other").string()},
       {},
       7,
       "daemon_unavailable",
       "daemon_connection"},
      {"no saved session",
       {},
       {{"BRACKWEN_CONFIG_DIR", state_.string()}},
       3,
       "unauthenticated",
       "sign_in"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = create_args("failing");
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("--json");
    ProcessResult result = tolve(args, c.env);
    EXPECT_EQ(result.exit_code, c.status) << c.what << ": " << result.err;
    // With exceptions off, text that is not JSON gives a discarded value. The next check then
    // fails and shows the stderr text, where a parse exception would hide it.
    const Json error = Json::parse(result.err, nullptr, false);
    ASSERT_TRUE(error.is_object()) << c.what << ": " << result.err;
    EXPECT_EQ(error["error"]["code"], c.code) << c.what;
    EXPECT_EQ(error["error"]["diagnostic"]["stage"], c.stage) << c.what;
    EXPECT_EQ(error["error"]["diagnostic"]["platform"], "linux") << c.what;
  }
}

}  // namespace tolve_agents_test
}  // namespace brackwen::testing
