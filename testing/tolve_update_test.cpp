// "tolve update" as a user runs it: the installed program (a link to the
// tolve under test) hands the update to the installed Skill's installer,
// played by a stand-in Node.js first on PATH, and prints its result.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/daemon_process.h"

namespace brackwen::testing {
namespace tolve_update_test {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// Printed on standard error in the text form only. The JSON rows in Outcomes expect standard error
// without it.
constexpr char kProgress[] = "Refreshing TOLVE Skills and checking the installed Agent Kit\u2026\n";

// A missing file reads as an empty string, so a log that was never written gives no lines in
// lines_with, and those comparisons fail instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent folders and replaces earlier content. The stream is a temporary that closes
// at the end of the statement, so the bytes are in the file before a program is started to read
// it.
void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Returns what follows the prefix on each matching line, in file order. With the prefix "arg ",
// the line "arg --update" gives "--update"; lines of other kinds are skipped.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

class TolveUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = root_.path() / "home";
    app_data_ = root_.path() / "appdata";
    scenario_ = root_.path() / "scenario";
    node_dir_ = root_.path() / "nodebin";
    installed_ = app_data_ / "Programs" / "TOLVE" / "bin" / "tolve";
    script_ = home_ / ".agents" / "skills" / "tolve-init" / "scripts" / "install-linux.cjs";
    fs::create_directories(scenario_);
    fs::create_directories(node_dir_);
    fs::create_directories(installed_.parent_path());
    // A link and not a copy, so the installed path leads to the very program under test.
    // RefusesBeforeStartingAnything swaps this link to create a mismatch.
    fs::create_symlink(tolve_program(), installed_);
    write_file(script_.parent_path().parent_path() / "SKILL.md", "# tolve-init\n");
    write_file(script_, "// installer\n");
    fs::copy_file(tolve_program().parent_path() / "stand-in-node", node_dir_ / "node");
    fs::permissions(node_dir_ / "node", fs::perms(0755));
  }

  Env env(bool with_node = true) const {
    // Several entries are there to be dropped or replaced: NODE_OPTIONS, BASH_ENV, the two refresh
    // variables and the 0 in TOLVE_CLI_UPDATE must not reach the installer. A value of \x01unset
    // takes the variable out of the environment. Without node, PATH holds only a relative folder,
    // an empty entry and a folder named empty, and none of these may yield a program to run.
    return {{"HOME", home_.string()},
            {"LOCALAPPDATA", app_data_.string()},
            // Never a folder that may hold a real Node.js.
            {"PATH", (with_node ? node_dir_.string() : std::string("nodebin")) +
                         "::" + (root_.path() / "empty").string()},
            {"BRACKWEN_STAND_IN_NODE_DIR", scenario_.string()},
            {"NODE_OPTIONS", "--require=/tmp/x.js"},
            {"BASH_ENV", "/tmp/x.sh"},
            {"TOLVE_SKILL_REFRESHED", "1"},
            {"TOLVE_SKILL_REFRESH_DETAIL", "old"},
            {"TOLVE_CLI_UPDATE", "0"},
            {"BRACKWEN_TOKEN", "\x01unset"},
            {"BRACKWEN_AGENT_ONLY", "\x01unset"}};
  }

  // The program path is a parameter because tolve compares itself with the installed one: the same
  // binary is accepted or refused depending on what the installed path leads to.
  ProcessResult update(std::vector<std::string> args, const fs::path& program,
                       bool with_node = true) const {
    args.insert(args.begin(), {program.string(), "update"});
    return run_program(args, env(with_node));
  }

  void scenario(const std::string& out, const std::string& err, const std::string& exit) const {
    write_file(scenario_ / "stdout", out);
    write_file(scenario_ / "stderr", err);
    write_file(scenario_ / "exit", exit);
  }

  // The temporary folder that holds everything else; the paths below are filled in by SetUp and
  // point inside it.
  TempDir root_;
  fs::path home_, app_data_, scenario_, node_dir_, installed_, script_;
};

constexpr char kUpdated[] = R"({"Status":"verified","PreviousVersion":"0.2.66","Version":"0.2.67",)"
                            R"("UpdateCheck":"updated","SkillRefresh":"confirmed"})";

TEST_F(TolveUpdateTest, RunsTheInstallerAsItExpects) {
  scenario(kUpdated, "progress of the installer\n", "0");
  ProcessResult run = update({}, installed_);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Updated TOLVE from 0.2.66 to 0.2.67.\n");
  // The installer's own progress line is not passed on: standard error holds just the one line
  // from tolve.
  EXPECT_EQ(run.err, kProgress);

  const std::string log = read_file(scenario_ / "log");
  EXPECT_EQ(lines_with(log, "arg "), (std::vector<std::string>{script_.string(), "--update"}));
  EXPECT_EQ(lines_with(log, "cwd "), std::vector<std::string>{home_.string()});
  const std::vector<std::string> env = lines_with(log, "env ");
  // Exactly one entry: the 0 from the caller's environment must be replaced, not joined by a
  // second value.
  EXPECT_EQ(std::count(env.begin(), env.end(), "TOLVE_CLI_UPDATE=1"), 1);
  for (const std::string& entry : env) {
    for (const char* dropped : {"NODE_OPTIONS=", "BASH_ENV=", "TOLVE_SKILL_REFRESHED=",
                                "TOLVE_SKILL_REFRESH_DETAIL=", "TOLVE_CLI_UPDATE=0"}) {
      EXPECT_FALSE(entry.starts_with(dropped)) << entry;
    }
  }
  // The environment is filtered, not emptied: a variable that is not on the list of dropped ones
  // still arrives.
  EXPECT_NE(std::find(env.begin(), env.end(), "BRACKWEN_STAND_IN_NODE_DIR=" + scenario_.string()),
            env.end());
  // tolve runs under the usual 022; what the installer creates is private.
  EXPECT_EQ(lines_with(log, "umask "), std::vector<std::string>{"0077"});
}

TEST_F(TolveUpdateTest, Outcomes) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    std::string exit;
    int expected_code;
    std::string expected_out;
    std::string expected_err;
  };
  // The failed row shows that the installer's text picks the message: its SHA-256 line turns into
  // the advice on a wrong checksum and is not itself printed. The killed row prints a complete
  // success report and still fails, because the exit decides first; 137 is 128 plus 9, the number
  // of SIGKILL. Its last raw string uses the delimiter j because the text contains a parenthesis
  // followed by a quote, which would end a plain one.
  const std::vector<Case> cases = {
      {.name = "json",
       .args = {"--json"},
       .out = kUpdated,
       .err = "",
       .exit = "0",
       .expected_code = 0,
       .expected_out =
           R"({"previous_version":"0.2.66","skill_refresh":"confirmed","status":"updated",)"
           R"("version":"0.2.67"})"
           "\n",
       .expected_err = ""},
      {.name = "failed installer",
       .args = {},
       .out = "",
       .err = "SHA-256 mismatch for the runtime\n",
       .exit = "5",
       .expected_code = 1,
       .expected_out = "",
       .expected_err =
           std::string(kProgress) +
           "update_failed: The downloaded package did not match the published size or checksum. "
           "Do not install it manually. (Installer exit code: 5)\n"},
      {.name = "killed installer",
       .args = {"--json"},
       .out = kUpdated,
       .err = "",
       .exit = "kill",
       .expected_code = 1,
       .expected_out = "",
       .expected_err =
           R"({"error":{"code":"update_failed","message":"The installer could not confirm the )"
           R"(update. Check 'tolve --version' and 'tolve runtime info --json' before retrying. )"
           R"j((Installer exit code: 137)"}})j"
           "\n"},
  };
  for (const Case& c : cases) {
    // Rewrites all three files, so no row inherits output or an exit value from the row before it.
    scenario(c.out, c.err, c.exit);
    ProcessResult run = update(c.args, installed_);
    EXPECT_EQ(run.exit_code, c.expected_code) << c.name << run.err;
    EXPECT_EQ(run.out, c.expected_out) << c.name;
    EXPECT_EQ(run.err, c.expected_err) << c.name;
  }
}

TEST_F(TolveUpdateTest, RefusesBeforeStartingAnything) {
  scenario(kUpdated, "", "0");
  // The running program is not the installed one: another file is installed,
  // or none is.
  fs::remove(installed_);
  // The installed path leads to a real program, just not to the one that is running. After the
  // next removal it leads nowhere, and both cases must give the same error.
  fs::create_symlink("/bin/sh", installed_);
  ProcessResult other = update({}, tolve_program());
  fs::remove(installed_);
  ProcessResult none = update({}, tolve_program());
  for (const ProcessResult& run : {other, none}) {
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.err.starts_with("update_cli_mismatch: ")) << run.err;
  }
  // The link is put back because the remaining steps must get past the mismatch check to reach
  // their own errors.
  fs::create_symlink(tolve_program(), installed_);

  ProcessResult no_node = update({}, installed_, false);
  EXPECT_EQ(no_node.exit_code, 1);
  EXPECT_EQ(no_node.err,
            "node_missing: Install native Node.js with npm and make node available on "
            "PATH.\n");

  // No variable names a home: the install root is not taken from the passwd
  // entry, even though the home folder may be.
  Env no_home = env();
  for (const char* name : {"HOME", "LOCALAPPDATA", "XDG_DATA_HOME"}) {
    // Added after the entries that env() already holds for HOME and LOCALAPPDATA, so the later
    // entry has to win for the variable to be gone.
    no_home.emplace_back(name, "\x01unset");
  }
  ProcessResult homeless = run_program({installed_.string(), "update"}, no_home);
  EXPECT_EQ(homeless.exit_code, 1);
  EXPECT_EQ(homeless.err,
            "update_home_missing: Could not locate the local user's ~/.local/share folder.\n");

  // Removed last, since every earlier step has to fail for its own reason while the script is
  // still in place.
  fs::remove(script_);
  ProcessResult no_script = update({}, installed_);
  EXPECT_EQ(no_script.exit_code, 1);
  EXPECT_TRUE(no_script.err.starts_with("updater_missing: ")) << no_script.err;
  EXPECT_FALSE(fs::exists(scenario_ / "log"));
}

TEST_F(TolveUpdateTest, WhatTheInstallerLeavesRunningOutlivesTolve) {
  scenario(kUpdated, "", "0");
  write_file(scenario_ / "linger", "");
  const auto start = std::chrono::steady_clock::now();
  ProcessResult run = update({"--json"}, installed_);
  // If tolve waited for the leftover process, for instance because that process still held an
  // output pipe open, the run would drag on. The limit is generous so that a slow machine doesn't
  // fail it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const pid_t lingering = static_cast<pid_t>(std::stol(read_file(scenario_ / "linger.pid")));
  // Signal 0 delivers nothing and only checks that the process exists. The SIGKILL after it cleans
  // up, so the process doesn't outlast the test.
  EXPECT_EQ(::kill(lingering, 0), 0);
  ::kill(lingering, SIGKILL);
}

}  // namespace tolve_update_test
}  // namespace brackwen::testing
