// The vocabulary of the tolve command line: the words of each command, how
// the dispatcher handles it, its Daemon route, its arguments and options,
// and its needs. Nothing else defines which commands and options exist.
//
// Adding a command:
//   - Add its row to the table in command_table.cpp where the help should
//     list it: its words, positional arguments, options and one-line
//     description. The parser and the help read the table alone.
//   - Declare its needs on the row (CommandNeeds): the credential it
//     resolves, whether only the local operator may run it, whether only a
//     Human's session may. The dispatcher meets them before it plans.
//   - Reuse a CommandKind whose plan fits (a plain GET of the row's route is
//     kApiGet); a new kind gets its plan in prepare_plan (dispatcher.cpp),
//     written beside the commands of its kind (topic_*.cpp, agent_*.cpp).
//   - Add its help text to testing/golden/help/ and its words to the list
//     in testing/tolve_help_test.cpp, and test it through the real program
//     in testing/tolve_*_test.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace brackwen::cli {

enum class CommandKind : std::uint64_t {
  kVersion = 0,
  kUpdate = 1,
  kRuntimeInfo = 2,
  kLocalStatus = 3,
  kDoctor = 4,
  kAuthLogin = 5,
  kAuthLogout = 6,
  kTopicCreate = 7,
  kTopicInviteCreate = 8,
  kAgentWorkspace = 9,
  kAgentCreate = 10,
  kManagedAgentAction = 11,
  kAgentRevoke = 12,
  kAgentRemove = 13,
  kAgentSettingsSet = 14,
  kApiGet = 15,
  kHistory = 16,
  kApiRequest = 17,
  kSync = 18,
};

// Which credential a command resolves: none, the API origin alone, or a
// bearer token that must be found.
enum class CredentialNeed : std::uint8_t { kNone, kOriginOnly, kBearer };

// What the dispatcher meets before a command runs, in this order: the local
// operator, the credential, then a Human's session where only a Human may
// act.
struct CommandNeeds {
  CredentialNeed credential = CredentialNeed::kBearer;
  // Refused in Agent-only mode and with an explicit bearer token.
  bool local_operator = false;
  // A bearer that must be a Human's (Agent grants are the Human's to list
  // and revoke).
  bool human_session = false;
  // Every failure of the command reads as "model status unchecked".
  bool model_status = false;
};

struct CommandRow {
  CommandKind kind;
  // The Daemon route (local status, managed-agent actions, plain GETs); for
  // a history read the scope word "topic" or "dm".
  std::optional<std::string_view> route;
  // Only for a history read: the collection the messages are read under.
  std::optional<std::string_view> collection_route;
  std::string_view name;
  // Names of the positional arguments, separated by blanks.
  std::string_view positional;
  // "name=PLACEHOLDER" takes a value; a bare name is a boolean option.
  std::string_view options;
  // The one-line description of the help texts.
  std::string_view description;
  CommandNeeds needs = {};
};

// Every row, in the order the help lists them.
std::span<const CommandRow> command_table();

// The first row whose name equals `words`.
const CommandRow* find_command(std::string_view words);
// Whether some row's name is `words` followed by a blank and more.
bool is_command_prefix(std::string_view words);

struct OptionRow {
  std::string_view name;
  bool takes_value = false;
};

// The option of `row` named exactly `name`, if the row lists it.
std::optional<OptionRow> find_option(const CommandRow& row, std::string_view name);

// The number of blank-separated words of `text`.
std::size_t word_count(std::string_view text);

}  // namespace brackwen::cli
