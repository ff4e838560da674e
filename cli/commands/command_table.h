// The vocabulary of the tolve command line: the words of each command, how
// the dispatcher handles it, its Daemon route and its arguments and options.
// Nothing else defines which commands and options exist.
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
