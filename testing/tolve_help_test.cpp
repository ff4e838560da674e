// tolve's help texts as the program prints them, against golden files kept
// beside the tests: one per command and one per list of commands.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/daemon_process.h"

namespace brackwen::testing {
namespace tolve_help_test {

namespace fs = std::filesystem;

// Reads a golden file whole, in binary mode so that line endings are compared exactly as stored. A
// file that can't be opened gives an empty string rather than an error, which is why both tests
// assert that the text isn't empty before they run the program.
std::string golden(const std::string& name) {
  std::ifstream in(fs::path(BRACKWEN_HELP_GOLDEN) / (name + ".txt"), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Splits on whitespace, so "agent settings list" becomes three arguments and "" becomes none.
std::vector<std::string> words_of(const std::string& name) {
  std::vector<std::string> words;
  std::istringstream in(name);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Golden names use underscores for spaces: "agent settings list" is looked up as
// agent_settings_list.txt.
std::string file_name(std::string words) {
  for (char& c : words) c = c == ' ' ? '_' : c;
  return words;
}

// Runs the program once and requires exit code 0, nothing on stderr and an exact match on stdout.
// These are EXPECT checks, so one wrong text doesn't keep later rows from running.
void expect_help(std::vector<std::string> args, const std::string& expected) {
  std::string line;
  // Built before the program's path is put in front, so a failure message shows just the
  // arguments.
  for (const auto& arg : args) line += arg + " ";
  args.insert(args.begin(), tolve_program().string());
  ProcessResult result = run_program(args);
  EXPECT_EQ(result.exit_code, 0) << line;
  EXPECT_EQ(result.err, "") << line;
  EXPECT_EQ(result.out, expected) << line;
}

TEST(TolveHelp, EveryCommandPrintsItsOwnHelp) {
  const char* const names[] = {"version",
                               "update",
                               "doctor",
                               "runtime info",
                               "runtime status",
                               "runtime bindings",
                               "model status",
                               "auth status",
                               "auth login",
                               "auth logout",
                               "agent status",
                               "agent workspace",
                               "agent create",
                               "agent connections",
                               "agent revoke",
                               "agent remove",
                               "agent settings list",
                               "agent settings set",
                               "agent pause",
                               "agent resume",
                               "agent access",
                               "agent runtime pause",
                               "agent runtime resume",
                               "topic create",
                               "topic invite create",
                               "topic list",
                               "topic show",
                               "topic history",
                               "dm list",
                               "dm history",
                               "inbox list",
                               "events status",
                               "events pull",
                               "sync",
                               "api request"};
  // Both ways of asking, taken in turn, so each is seen on many rows.
  bool after = true;
  for (const std::string name : names) {
    const std::string expected = golden(file_name(name));
    // ASSERT leaves the whole test, so a missing golden file also skips the rows after it.
    ASSERT_FALSE(expected.empty()) << name;
    std::vector<std::string> args = words_of(name);
    // The first row runs as "version --help", the second as "help update", and so on. Adding or
    // removing a row swaps the form used by every row after it.
    if (after) {
      args.push_back("--help");
    } else {
      args.insert(args.begin(), "help");
    }
    expect_help(args, expected);
    after = !after;
  }
  // The help wins over JSON output and over anything else after the words.
  expect_help({"--json", "agent", "remove", "x", "--bogus", "-h"}, golden("agent_remove"));
}

TEST(TolveHelp, WordsThatBeginCommandsListThem) {
  const char* const groups[] = {
      "",   "agent",  "agent settings", "agent runtime", "auth", "runtime", "topic", "topic invite",
      "dm", "events", "inbox",          "model",         "api"};
  for (const std::string words : groups) {
    // The prefix keeps lists apart from command texts: "agent settings" reads
    // group_agent_settings.txt, and the empty row reads group.txt.
    const std::string expected = golden(words.empty() ? "group" : "group_" + file_name(words));
    ASSERT_FALSE(expected.empty()) << words;
    // No help flag is added here: the bare words alone must print the list and still exit with 0.
    // The empty row runs the program with no arguments.
    expect_help(words_of(words), expected);
  }
  // A lone "help" must print the same text as no arguments at all.
  expect_help({"help"}, golden("group"));
}

}  // namespace tolve_help_test
}  // namespace brackwen::testing
