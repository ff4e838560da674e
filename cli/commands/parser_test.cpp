/*
 * Checks the parser, the dispatcher's early results, the help texts and the command table against
 * exact strings. The table test reduces each parse to one short string through outcome(), so a
 * case is just arguments, flags and the expected result. The other tests look at what that string
 * leaves out, such as option values, changed flags and text layout. Wording is compared literally,
 * so changing a message or a help line means changing it here too.
 */
#include "cli/commands/parser.h"

#include <gtest/gtest.h>

#include "cli/commands/dispatcher.h"
#include "cli/commands/help.h"

namespace brackwen::cli {
namespace {

struct Case {
  std::vector<std::string> args;
  // Set by hand to stand for flags the caller has read, because the parser skips the words --json
  // and --prompt without setting anything from them.
  OutputFlags flags;
  std::string expect;  // "help:<words>", "run:<name>" or "error:<message>"
};

// Takes the flags by value, so a change the parser makes to them is not visible in the table; the
// api request test below checks that separately.
std::string outcome(const std::vector<std::string>& args, OutputFlags flags) {
  auto parsed = parse_command_line(args, flags);
  if (!parsed) return "error:" + parsed.error().message;
  if (parsed->help) {
    // The parser returns finished help text, not the words it was asked about, so the words are
    // found by printing help for the candidates and comparing. This works as long as no two
    // candidates print the same text.
    for (const CommandRow& row : command_table()) {
      if (*parsed->help == print_usage_help(row.name)) return "help:" + std::string(row.name);
    }
    // Groups have no row of their own, so they are listed by hand. A table case that expects help
    // for another group needs its words added here, or it ends as "help:?".
    for (std::string words : {"", "agent", "agent settings", "topic"}) {
      if (*parsed->help == print_usage_help(words)) return "help:" + words;
    }
    return "help:?";
  }
  return "run:" + std::string(parsed->command.row->name);
}

TEST(ParseCommandLine, Table) {
  const OutputFlags none;
  const OutputFlags json{true, false};
  const OutputFlags prompt{false, true};
  const std::string unknown = "error:Unknown command. See 'tolve --help'.";
  const std::string bad_option =
      "error:Unknown or not yet migrated option. See the command's --help.";
  const std::string wrong_count =
      "error:Wrong number of arguments or empty argument. See the command's --help.";
  const std::string limit = "error:--limit must be a positive integer.";
  const std::string no_prompt =
      "error:This command does not support --prompt. Use --json or omit it.";
  // Several rows are pairs that fix a boundary. "-x" is taken as a cursor value but "--" is not;
  // "--version" is a command at the start but an unknown word after "agent"; 18446744073709551616
  // is one more than a 64-bit limit can hold. "nothing" with both flags shows that the flag
  // conflict is reported before the command words are looked at.
  const Case cases[] = {
      {{}, none, "help:"},
      {{"help"}, none, "help:"},
      {{"--help"}, none, "help:"},
      {{"agent"}, none, "help:agent"},
      {{"agent", "settings"}, none, "help:agent settings"},
      {{"help", "agent", "create"}, none, "help:agent create"},
      {{"help", "agent", "create", "--id", "x"}, none, unknown},
      {{"agent", "nothing"}, none, unknown},
      {{"--version"}, none, "run:version"},
      {{"agent", "--version"}, none, unknown},
      {{"version", "--version"}, none, bad_option},
      {{"version", "help"}, none, wrong_count},
      {{"version", "-h"}, none, "help:version"},
      {{"version", "--json", "-h"}, json, "help:version"},
      {{"--json", "agent", "status"}, json, "run:agent status"},
      {{"agent", "--json", "status"}, json, "run:agent status"},
      {{"topic", "list", "--cursor", "--"}, none, "error:Missing option value."},
      {{"topic", "list", "--cursor", "-x"}, none, "run:topic list"},
      {{"topic", "list", "--cursor="}, none, "run:topic list"},
      {{"topic", "list", "--limit", "0"}, none, limit},
      {{"topic", "list", "--limit", "-1"}, none, limit},
      {{"topic", "list", "--limit=5x"}, none, limit},
      {{"topic", "list", "--limit=18446744073709551616"}, none, limit},
      {{"topic", "list", "--limit=+5"}, none, "run:topic list"},
      {{"topic", "list", "--limit", "1", "--limit", "2"}, none, "error:Repeated option."},
      {{"topic", "list", "--state-dir", "/x"}, none, bad_option},
      {{"topic", "list", "-l"}, none, bad_option},
      {{"topic", "list", "-"}, none, bad_option},
      {{"topic", "show", "--", "-x"}, none, "run:topic show"},
      {{"topic", "show"}, none, wrong_count},
      {{"topic", "show", " "}, none, wrong_count},
      {{"update", "--check=1"}, none, "error:Boolean options do not take a value."},
      {{"inbox", "list"}, prompt, no_prompt},
      {{"agent", "settings", "list"}, prompt, no_prompt},
      {{"version"}, prompt, no_prompt},
      {{"sync"}, prompt, "run:sync"},
      {{"nothing"}, OutputFlags{true, true}, "error:Use either --json or --prompt, not both."},
      {{"runtime", "info", "--state-dir", "/s"}, none, "run:runtime info"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // The joined arguments are printed on failure, since the loop would otherwise not show which
    // row failed.
    EXPECT_EQ(outcome(c.args, c.flags), c.expect) << line;
  }
}

TEST(ParseCommandLine, OptionValuesAndApiRequestOutput) {
  OutputFlags flags;
  auto parsed = parse_command_line({"topic", "list", "--cursor", "-x", "--limit=+5"}, flags);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->command.options.at("cursor"), "-x");
  EXPECT_EQ(parsed->command.options.at("limit"), "+5");
  EXPECT_EQ(parsed->command.limit, 5u);
  // Reuses `flags`, which the list command above left without JSON, so the true value below comes
  // from this call.
  auto request = parse_command_line({"api", "request", "GET", "/v1/topics"}, flags);
  ASSERT_TRUE(request.ok());
  EXPECT_TRUE(flags.json);
  OutputFlags prompt{false, true};
  ASSERT_TRUE(parse_command_line({"api", "request", "GET", "/v1/topics"}, prompt).ok());
  // With --prompt given, the same command must leave JSON off; otherwise both modes would be set,
  // a pair the parser itself refuses.
  EXPECT_FALSE(prompt.json);
}

// No Daemon is set up here, so both results have to come from the dispatcher's local work.
TEST(Dispatch, VersionAndOptionChecksBeforeAnyDaemon) {
  OutputFlags flags;
  auto version = parse_and_dispatch_command({"version"}, flags);
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(std::get<Json>(*version), Json::parse(R"({"version":"0.2.67"})"));
  // These arguments get past the parser, which does not know about required options; the missing
  // visibility is refused after it.
  auto refused = parse_and_dispatch_command({"topic", "create", "--title", "t"}, flags);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Supply --visibility private, unlisted or public.");
}

TEST(Help, CommandHelpLayout) {
  EXPECT_EQ(print_usage_help("agent remove"),
            "Usage: tolve agent remove CONNECTION_ID [options]\n\n"
            "Revoke an Agent and remove its local binding.\n"
            "  --yes (required)\n"
            "  --state-dir=DIR\n\n"
            "Detaches the local Worker and removes the roster entry.\n\n"
            "Requires a local Daemon with managed Agent control enabled.\n\n"
            "Uses the saved human login on this device.\n\n"
            "Options: --help, -h, --json\n");
  EXPECT_EQ(print_usage_help("version"),
            "Usage: tolve version [options]\n\nPrint the installed CLI version.\n\n"
            "Options: --help, -h, --json\n");
  std::string pause = print_usage_help("agent pause");
  // Swaps the first "agent pause", 11 characters long, for the longer name. The two commands must
  // therefore print the same help apart from that one place.
  pause.replace(pause.find("agent pause"), 11, "agent runtime pause");
  EXPECT_EQ(print_usage_help("agent runtime pause"), pause);
  // The pair of checks shows that an example appears for "topic list" and that "topic show" has
  // none.
  EXPECT_NE(print_usage_help("topic list").find("Example: tolve topic list --limit=10 --json"),
            std::string::npos);
  EXPECT_EQ(print_usage_help("topic show").find("Example:"), std::string::npos);
  EXPECT_NE(print_usage_help("agent access").find("  --mode=workspace-read|workspace-full\n"),
            std::string::npos);
  EXPECT_NE(print_usage_help("auth login")
                .find("Example: tolve auth login --json\nExplicit tokens and Agent-only mode "
                      "are not supported.\n"),
            std::string::npos);
}

TEST(Help, CommandLists) {
  const std::string general = print_usage_help("");
  // Only the start and the end of the list are fixed, so commands can be added between them
  // without touching this test.
  EXPECT_TRUE(general.starts_with(
      "Usage: tolve <command> [options]\n\nTOLVE command-line interface. Commands:\n"
      "  version                 Print the installed CLI version.\n"));
  EXPECT_TRUE(general.ends_with(
      "  api request             Send a documented /v1/ request through the Daemon.\n"
      "\nHelp: tolve help [command ...] or tolve <command> --help\n"
      "Example: tolve help topic create\n"
      "\nOptions: --help, -h, --version, --json, --prompt (supported commands)\n"));
  // A group's list holds just the commands below it but keeps the same closing lines as the
  // general list.
  EXPECT_EQ(print_usage_help("agent settings"),
            "Usage: tolve agent settings <command> [options]\n\n"
            "TOLVE command-line interface. Commands:\n"
            "  agent settings list     List managed Agent settings.\n"
            "  agent settings set      Update managed Agent settings.\n"
            "\nHelp: tolve help [command ...] or tolve <command> --help\n"
            "Example: tolve help topic create\n"
            "\nOptions: --help, -h, --version, --json, --prompt (supported commands)\n");
}

TEST(CommandTable, NoNameIsAWordPrefixOfAnother) {
  for (const CommandRow& row : command_table()) {
    // The parser stops at the first full name it meets. If "agent" were a command, "agent create"
    // could never be reached, so no name may begin another.
    EXPECT_FALSE(is_command_prefix(row.name)) << row.name;
    // The command lists pad names to 24 columns, as in "version" plus 17 spaces, so 23 characters
    // leave at least one space before the summary.
    EXPECT_LE(row.name.size(), 23u);
  }
}

}  // namespace
}  // namespace brackwen::cli
