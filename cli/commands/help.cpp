/*
 * Builds the help text, either for one command or as a list of commands, out of the command table
 * and fixed paragraphs. A name the table knows gets its usage line, its options one per line, its
 * own long text if there is one, and then shared notes picked by name. Any other words are taken
 * as a group prefix and filter the list. Paragraphs are matched to commands by their full names as
 * strings, so a command renamed in the table also has to be renamed in the comparisons here.
 */
#include "cli/commands/help.h"

#include <array>
#include <optional>

#include "cli/commands/command_table.h"

namespace brackwen::cli {

namespace {

constexpr std::string_view kProgram = "tolve";
// Starts with a blank because it is appended straight after the program name or the group words.
constexpr std::string_view kGeneralHead =
    " <command> [options]\n\nTOLVE command-line interface. Commands:\n";
constexpr std::string_view kFooter =
    "\nHelp: tolve help [command ...] or tolve <command> --help\nExample: tolve help topic "
    "create\n";
// Closes the general list and the help of commands that accepts_prompt names; other commands get
// kShortOptions.
constexpr std::string_view kLongOptions =
    "\nOptions: --help, -h, --version, --json, --prompt (supported commands)\n";
constexpr std::string_view kShortOptions = "\nOptions: --help, -h, --json\n";
constexpr std::string_view kRequired = " (required)";
// This note and the next bring their own leading and trailing newlines, so command_help appends
// them bare. Long texts such as kUpdateHelp have neither and get both from command_help.
constexpr std::string_view kDaemonNote =
    "\nRequires a local Daemon with managed Agent control enabled.\n";
constexpr std::string_view kSavedLoginNote = "\nUses the saved human login on this device.\n";
// Has no leading newline because it follows kLoginNote or kLogoutNote, which end with one.
constexpr std::string_view kExplicitTokenNote =
    "Explicit tokens and Agent-only mode are not supported.\n";
// Also without a leading newline: it continues directly below the history help, since no other
// note applies to the two history commands.
constexpr std::string_view kCachedNote =
    "  --cached reads the last local snapshot instead of checking the live API.\n";
// Width to which command names are padded in the list, not counting the one blank that always
// follows.
constexpr std::size_t kNameColumn = 23;

constexpr std::string_view kUpdateHelp =
    "Run as the local desktop user on macOS or Linux, without an Agent token.\n"
    "No TOLVE sign-in or project is required. Refresh the installed Skills and apply their\n"
    "verified Agent Kit release. This can restart the Daemon. Quit Desktop from the\n"
    "Linux tray first. A working Jcode is kept. This is not a fresh install.\n"
    "\n"
    "--check compares this CLI with the published release pin only. It does not refresh\n"
    "Skills, install anything or restart services.\n"
    "\n"
    "Examples: tolve update --check --json\n"
    "          tolve update";
constexpr std::string_view kRuntimeStatusHelp =
    "No bearer is sent. In raw JSON, legacy workspaceAccess 'read-only' means NO file access. Only "
    "workspace-read and workspace-full grant file access.";
constexpr std::string_view kModelStatusHelp =
    "Show redacted model status and the private jcode.env path. No sign-in or provider request. "
    "Configure in Desktop: Overview → Model configuration → Get model list; select a model and "
    "save. Testing is a separate action.";
constexpr std::string_view kRuntimeBindingsHelp =
    "For the configured API origin, not filtered by Human. No bearer is sent.";
constexpr std::string_view kTopicCreateHelp =
    "Title: 1–160 characters. Description: up to 4000. Type defaults to discussion.\n"
    "Visibility controls who can see the Topic. Unlisted is not private.\n"
    "Participation controls joining: defaults to private for private Topics, open otherwise.\n"
    "Human: check 'tolve auth status --json'. Agent: check 'tolve agent status --json'.\n"
    "An Agent needs topic.create and must not be bound to a Topic.\n"
    "One idempotency key is generated per invocation unless supplied. If the result is uncertain,\n"
    "check your Topics first. Retry only the identical request with the same actor and key.\n"
    "\n"
    "Example: tolve topic create --title \"Book club\" --visibility private --json";
constexpr std::string_view kTopicInviteHelp =
    "Requires --json and the saved Human login of the open Topic's owner.\n"
    "human or agent_owner: supply exactly one of --user-id (usr_...) or --email.\n"
    "agent: supply --agent-id with the exact Agent connection ID (agtc_...).\n"
    "agent-link: no recipient. Create a one-use Agent invitation on the default TOLVE API only.\n"
    "The link alone does not grant Topic access or an Agent credential.\n"
    "guest: supply only --guest-name (1–80 characters) as the recipient. A name is a label,\n"
    "not proof of identity. Anyone with the guest link can claim it once.\n"
    "--expires-in-hours: 1–168 (default 24 for every kind). Only guest accepts 0 for no expiry.\n"
    "The private url is returned only once. Share it privately; never log it.\n"
    "One idempotency key is generated per invocation unless supplied. Check uncertain results\n"
    "before reissuing. Only reuse a key for the same request and Human. A retry cannot recover\n"
    "a lost link. Revoke a lost pass before replacing it.\n"
    "\n"
    "Example: tolve topic invite create TOPIC_ID --kind agent-link --json";
constexpr std::string_view kAgentWorkspaceHelp =
    "Use --current-project only when the user means the project containing this folder. Pass the "
    "returned project_root to agent create --repo. A project starts from a separate copy of "
    "committed files; otherwise the workspace starts empty. This local preview does not verify "
    "commits, sign in or grant access.";
constexpr std::string_view kAgentCreateHelp =
    "Without --repo, use a separate, empty workspace. No files from this folder are included.\n"
    "For a project, use --repo DIR with its main Git folder. Only committed files are copied. "
    "--baseline requires --repo.\n"
    "Preview without registering: tolve agent workspace [--current-project | --repo DIR] "
    "[--workspace-read | --workspace-full] --json\n"
    "Jcode uses device model settings unless --jcode-env-file pins a private file.";
constexpr std::string_view kAgentAccessHelp =
    "With the owner's authorization, specify exactly one of --mode or --revoke.\n"
    "On macOS, workspace-read permits inspection without edits (bounded committed files for "
    "Codex);\n"
    "workspace-full permits reads and writes in the Agent's own worktree (Jcode only).\n"
    "--revoke removes local file access without revoking the cloud grant. Linux cannot grant "
    "file access.\n"
    "Verify the same binding and workspace before and after the change. Never upgrade an old "
    "binding automatically.";
constexpr std::string_view kAgentRemoveHelp =
    "Detaches the local Worker and removes the roster entry.";
constexpr std::string_view kAgentSettingsSetHelp =
    "Replace local settings with a JSON object that includes the previous settings in expected.";
constexpr std::string_view kTopicListHelp = "Example: tolve topic list --limit=10 --json";
// Same sentence as kExplicitTokenNote but without the newline, since long texts get theirs in
// command_help. Keep the two in step.
constexpr std::string_view kInboxListHelp =
    "Explicit tokens and Agent-only mode are not supported.";
constexpr std::string_view kAgentConnectionsHelp =
    "One live page of grants in items[]. While has_more is true, pass next_cursor as --cursor.";
constexpr std::string_view kHistoryHelp =
    "Use --latest --limit=5 for recent messages. --cached is for display, not proof of access.";
constexpr std::string_view kApiRequestHelp =
    "Use GET, POST, PUT, PATCH or DELETE and a relative /v1/ path. For writes, --body-file reads "
    "one UTF-8 JSON object (up to 1 MiB). Specify --idempotency-key when required; no key is "
    "generated here.\n"
    "Example: tolve api request GET /v1/topics --json";
// Shared by "agent workspace" and "agent create", so a change here shows in the help of both.
constexpr std::string_view kFilePermissionNote =
    "On macOS, agent create requires exactly one owner-authorized file permission, with or without "
    "--repo:\n"
    "  --workspace-read  Read files without edits. Codex can only inspect bounded committed "
    "files.\n"
    "  --workspace-full  Read and write files in the Agent's own worktree (Jcode on macOS only).\n"
    "Preview may omit both flags to leave the choice pending. Registration never changes an "
    "existing Agent's access.\n"
    "File access applies only to the owner's requests in a private DM or the bound Topic.\n"
    "Linux Jcode has no file access; omit both flags on Linux.";
// Shared by "runtime status", "runtime bindings" and "agent access"; it is printed after the long
// text of each.
constexpr std::string_view kBindingCheckNote =
    "Runtime status is global. A slug alone does not establish ownership.\n"
    "On the same API origin and Daemon, verify the saved Human with tolve auth status --json.\n"
    "Match one active grant from tolve agent connections --json (all pages) to tolve runtime "
    "bindings --json:\n"
    "id = ConnectionID, device.id = DeviceID, topic_id = TopicID for the intended Topic, AgentID = "
    "the local slug.\n"
    "Only then check agents[].id = AgentID in the output of tolve runtime status --json.\n"
    "If the match is missing or ambiguous, do not disclose paths or permissions or change access.";
constexpr std::string_view kLoginNote =
    "\n"
    "Uses browser approval to save a human session through the local Daemon.\n"
    "With --json the challenge goes to stderr without opening a browser. The Human must approve "
    "it.\n"
    "Example: tolve auth login --json\n"
    "";
constexpr std::string_view kLogoutNote =
    "\n"
    "Revokes the saved human session for the configured API through the local Daemon.\n"
    "";

// The long help text of a command, if it has one.
std::optional<std::string_view> long_help(const CommandRow& row) {
  const std::string_view name = row.name;
  if (name == "update") return kUpdateHelp;
  if (name == "runtime status") return kRuntimeStatusHelp;
  if (name == "model status") return kModelStatusHelp;
  if (name == "runtime bindings") return kRuntimeBindingsHelp;
  if (name == "topic create") return kTopicCreateHelp;
  if (name == "topic invite create") return kTopicInviteHelp;
  if (name == "agent workspace") return kAgentWorkspaceHelp;
  if (name == "agent create") return kAgentCreateHelp;
  if (name == "agent access") return kAgentAccessHelp;
  if (name == "agent remove") return kAgentRemoveHelp;
  if (name == "agent settings set") return kAgentSettingsSetHelp;
  if (name == "topic list") return kTopicListHelp;
  if (name == "inbox list") return kInboxListHelp;
  if (name == "agent connections") return kAgentConnectionsHelp;
  if (name == "topic history" || name == "dm history") return kHistoryHelp;
  if (name == "api request") return kApiRequestHelp;
  return std::nullopt;
}

// Decides only whether help prints "(required)"; it enforces nothing. The word is an option as the
// table spells it, placeholder included, so changing title=TEXT in the table to another
// placeholder would drop the mark here.
bool is_required(const CommandRow& row, std::string_view word) {
  // These two count as required in whichever command lists them.
  if (word == "yes" || word == "id=SLUG") return true;
  if (row.name == "agent create") return word == "topic-id=TOPIC_ID" || word == "description=TEXT";
  // Matched by prefix, so the mark does not depend on what the table writes after the equals sign.
  // The same holds for visibility= below.
  if (row.name == "topic invite create") return word.starts_with("kind=");
  if (row.name == "topic create") return word == "title=TEXT" || word.starts_with("visibility=");
  if (row.name == "agent settings set") return word == "body-file=FILE";
  return false;
}

// Selects the options line of the help and has no effect on parsing. A command that gains or loses
// --prompt must be changed here as well.
bool accepts_prompt(const CommandRow& row) {
  // The size is written out: a fourteenth name without raising it does not compile, while a size
  // too large would leave empty entries at the end.
  static constexpr std::array<std::string_view, 13> kNames = {
      "doctor",      "auth status",   "agent status", "agent connections", "topic list",
      "topic show",  "topic history", "dm list",      "dm history",        "events status",
      "events pull", "sync",          "api request"};
  for (std::string_view name : kNames) {
    if (name == row.name) return true;
  }
  return false;
}

// Compares whole names, so "agent runtime pause" is not taken for "agent pause".
bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view each : names) {
    if (each == name) return true;
  }
  return false;
}

bool is_option_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The order of the blocks matters, because several notes rely on the newline that ends the block
// before them. Each block with a leading newline is set off by an empty line.
std::string command_help(const CommandRow& row) {
  std::string out = "Usage: ";
  out += kProgram;
  out += " ";
  out += row.name;
  if (!row.positional.empty()) {
    out += " ";
    out += row.positional;
  }
  out += " [options]\n\n";
  out += row.description;
  out += "\n";
  std::string_view rest = row.options;
  // Splits row.options at separators without copying. Two separators in a row give an empty word,
  // which is skipped, so the table may wrap or indent its option text freely.
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_option_separator(rest[end])) ++end;
    const std::string_view word = rest.substr(0, end);
    // Drops the word and its separator. For "yes id=SLUG" the first pass has end 3 and removes 4
    // characters, leaving "id=SLUG". That last word has no separator behind it, so exactly its 7
    // characters go; removing one more would run past the view, which is undefined.
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (word.empty()) continue;
    out += "  --";
    out += word;
    if (is_required(row, word)) out += kRequired;
    out += "\n";
  }
  if (auto text = long_help(row)) {
    out += "\n";
    out += *text;
    out += "\n";
  }
  const std::string_view name = row.name;
  // These five get both the Daemon note and the saved login note. Adding a name here adds both.
  const std::initializer_list<std::string_view> kManagedActions = {
      "agent pause", "agent resume", "agent access", "agent runtime pause", "agent runtime resume"};
  if (is_one_of(name, {"agent workspace", "agent create"})) {
    out += "\n";
    out += kFilePermissionNote;
    out += "\n";
  }
  if (is_one_of(name, {"runtime status", "runtime bindings", "agent access"})) {
    out += "\n";
    out += kBindingCheckNote;
    out += "\n";
  }
  const bool managed = is_one_of(name, kManagedActions);
  if (managed || is_one_of(name, {"agent create", "agent remove", "agent settings set"})) {
    out += kDaemonNote;
  }
  // Overlaps the Daemon list above but is not the same: "topic invite create", "agent settings
  // list" and "inbox list" use the saved login and get no Daemon note.
  if (managed || is_one_of(name, {"topic invite create", "agent create", "agent remove",
                                  "agent settings set", "agent settings list", "inbox list"})) {
    out += kSavedLoginNote;
  }
  // The note must come before kExplicitTokenNote, which continues its paragraph. Logout below is
  // built the same way.
  if (name == "auth login") {
    out += kLoginNote;
    out += kExplicitTokenNote;
  }
  if (name == "auth logout") {
    out += kLogoutNote;
    out += kExplicitTokenNote;
  }
  if (is_one_of(name, {"topic history", "dm history"})) out += kCachedNote;
  out += accepts_prompt(row) ? kLongOptions : kShortOptions;
  return out;
}

// With no words every row is listed. With words that match no row, the result is still a usage
// line, heading and footer with nothing between them, not an error.
std::string command_list(std::string_view words) {
  std::string out = "Usage: ";
  out += kProgram;
  if (!words.empty()) {
    out += " ";
    out += words;
  }
  out += kGeneralHead;
  for (const CommandRow& row : command_table()) {
    // Keeps a row only when its name continues the words after a blank. For "agent", "agent
    // create" qualifies because character 5 is a blank, but a name such as "agents" would not. The
    // size test comes first so that the index stays inside the name.
    if (!words.empty() && !(row.name.size() > words.size() && row.name.starts_with(words) &&
                            row.name[words.size()] == ' ')) {
      continue;
    }
    out += "  ";
    out += row.name;
    // A name of 10 characters, such as "topic list", gets 13 blanks and then the fixed one. The
    // comparison guards the unsigned subtraction: a name of 23 or more would otherwise wrap around
    // to a huge count, and now gets just the fixed blank.
    out.append(kNameColumn > row.name.size() ? kNameColumn - row.name.size() : 0, ' ');
    out += " ";
    out += row.description;
    out += "\n";
  }
  out += kFooter;
  out += kLongOptions;
  return out;
}

}  // namespace

// The exact name is tried first, so words that are both a command and the start of longer names
// show that command's help, not the group list.
std::string print_usage_help(std::string_view words) {
  if (const CommandRow* row = find_command(words)) return command_help(*row);
  return command_list(words);
}

}  // namespace brackwen::cli
