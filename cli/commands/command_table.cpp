/*
 * Holds the static table of commands and the lookups over it. find_command matches a whole name,
 * and is_command_prefix tells an unfinished group such as "agent" from an unknown word. Options
 * and positional names stay packed in blank-separated strings, which find_option and word_count
 * split on demand. The table is constant data, so returned pointers, spans and views stay valid
 * for the whole run, and no lookup needs setup or allocates.
 */
#include "cli/commands/command_table.h"

#include "local-ipc/local_api.h"

namespace brackwen::cli {

namespace {

using K = CommandKind;
// An empty optional, used where a row has no route or no collection route.
constexpr std::optional<std::string_view> kNone;

// The needs a row declares besides the default: a bearer credential, any
// actor, any mode.
constexpr CommandNeeds kNoCredential{.credential = CredentialNeed::kNone};
// Asks for the configured API origin but no token, so the command can run while signed out.
constexpr CommandNeeds kOriginOnly{.credential = CredentialNeed::kOriginOnly};
// The credential stays at its default, kBearer. As the operator check refuses an explicit
// BRACKWEN_TOKEN, a bearer resolved after it can only come from the saved Human session.
constexpr CommandNeeds kLocal{.local_operator = true};
// Sign-in belongs here: it cannot demand the very session it is meant to obtain.
constexpr CommandNeeds kLocalOriginOnly{.credential = CredentialNeed::kOriginOnly,
                                        .local_operator = true};
constexpr CommandNeeds kModelStatus{
    .credential = CredentialNeed::kNone, .local_operator = true, .model_status = true};
// Unlike kLocal, this does not refuse an explicit BRACKWEN_TOKEN outright; the resolved bearer
// must then prove to be a Human's.
constexpr CommandNeeds kHuman{.human_session = true};

// A row that ends without needs requires a bearer token. Long option lists are split over adjacent
// literals that the compiler joins, so each piece but the last must end with a blank; without it
// two options would fuse into one word. Some rows share a route: "agent pause" and "agent runtime
// pause" are two spellings of one action, and "topic list" and "topic show" differ by their
// positional argument.
constexpr CommandRow kTable[] = {
    {K::kVersion, kNone, kNone, "version", "", "", "Print the installed CLI version."},
    {K::kUpdate, kNone, kNone, "update", "", "check",
     "Update the TOLVE Skills, CLI, Daemon, Worker and Desktop.", kLocal},
    {K::kDoctor, kNone, kNone, "doctor", "", "", "Check API readiness through the local Daemon.",
     kOriginOnly},
    {K::kRuntimeInfo, kNone, kNone, "runtime info", "", "state-dir=DIR",
     "Show the running Daemon version and capabilities.", kNoCredential},
    {K::kLocalStatus, ipc::kRuntimePath, kNone, "runtime status", "", "state-dir=DIR",
     "Check local Runtime and Worker status.", kLocalOriginOnly},
    {K::kLocalStatus, ipc::kBindingsPath, kNone, "runtime bindings", "", "state-dir=DIR",
     "List local Agent bindings.", kLocalOriginOnly},
    {K::kLocalStatus, ipc::kModelPath, kNone, "model status", "", "state-dir=DIR",
     "Inspect local model configuration without contacting a provider.", kModelStatus},
    {K::kApiGet, "/v1/me", kNone, "auth status", "", "",
     "Verify the current account, actor and scopes."},
    {K::kAuthLogin, kNone, kNone, "auth login", "", "",
     "Start sign-in and wait for the Human to approve it.", kLocalOriginOnly},
    {K::kAuthLogout, kNone, kNone, "auth logout", "", "", "Sign out the saved Human session.",
     kLocal},
    {K::kApiGet, "/v1/agent/status", kNone, "agent status", "", "",
     "Show the current Agent's status."},
    {K::kAgentWorkspace, kNone, kNone, "agent workspace", "",
     "repo=DIR current-project workspace-read workspace-full harness=jcode|codex",
     "Preview the workspace and file access without creating anything.", kLocal},
    {K::kAgentCreate, kNone, kNone, "agent create", "",
     "id=SLUG description=TEXT topic-id=TOPIC_ID name=NAME repo=DIR baseline=BRANCH "
     "workspace-read workspace-full harness=jcode|codex jcode=PATH jcode-env-file=FILE "
     "codex=PATH codex-env-file=FILE connection-id=CONNECTION_ID token-file=FILE state-dir=DIR",
     "Register a managed Agent for an open Topic.", kLocal},
    {K::kApiGet, "/v1/agent/connections", kNone, "agent connections", "",
     "cursor=CURSOR state-dir=DIR", "List the Human's Agent connections.", kHuman},
    {K::kAgentRevoke, kNone, kNone, "agent revoke", "CONNECTION_ID", "state-dir=DIR",
     "Revoke a cloud grant without removing its local binding.", kHuman},
    {K::kAgentRemove, kNone, kNone, "agent remove", "CONNECTION_ID", "yes state-dir=DIR",
     "Revoke an Agent and remove its local binding.", kLocal},
    {K::kApiGet, ipc::kAgentsPath, kNone, "agent settings list", "", "state-dir=DIR",
     "List managed Agent settings.", kLocal},
    {K::kAgentSettingsSet, kNone, kNone, "agent settings set", "CONNECTION_ID",
     "body-file=FILE state-dir=DIR", "Update managed Agent settings.", kLocal},
    {K::kManagedAgentAction, ipc::kManagedPausePath, kNone, "agent pause", "",
     "id=SLUG state-dir=DIR", "Pause a local Agent.", kLocal},
    {K::kManagedAgentAction, ipc::kManagedResumePath, kNone, "agent resume", "",
     "id=SLUG state-dir=DIR", "Resume a local Agent.", kLocal},
    {K::kManagedAgentAction, ipc::kManagedAccessPath, kNone, "agent access", "",
     "id=SLUG mode=workspace-read|workspace-full revoke state-dir=DIR",
     "Change an Agent's local workspace access.", kLocal},
    {K::kManagedAgentAction, ipc::kManagedPausePath, kNone, "agent runtime pause", "",
     "id=SLUG state-dir=DIR", "Pause a local Agent.", kLocal},
    {K::kManagedAgentAction, ipc::kManagedResumePath, kNone, "agent runtime resume", "",
     "id=SLUG state-dir=DIR", "Resume a local Agent.", kLocal},
    {K::kTopicCreate, kNone, kNone, "topic create", "",
     "title=TEXT visibility=private|unlisted|public description=TEXT "
     "type=social|discussion|activity participation-policy=private|open idempotency-key=KEY",
     "Create a Topic with an explicit audience."},
    {K::kTopicInviteCreate, kNone, kNone, "topic invite create", "TOPIC_ID",
     "kind=human|guest|agent|agent_owner|agent-link user-id=USER_ID email=EMAIL "
     "guest-name=NAME agent-id=CONNECTION_ID expires-in-hours=HOURS idempotency-key=KEY",
     "Create a private Topic invitation link as the Human owner.", kLocal},
    {K::kApiGet, "/v1/topics", kNone, "topic list", "", "cursor=CURSOR limit=N",
     "List visible Topics."},
    {K::kApiGet, "/v1/topics", kNone, "topic show", "TOPIC_ID", "",
     "Show one Topic and your participation status."},
    {K::kHistory, "topic", "/v1/topics", "topic history", "TOPIC_ID",
     "cached latest before=CURSOR cursor=CURSOR limit=N kind=task|bug",
     "Read messages in a Topic."},
    {K::kApiGet, "/v1/dm", kNone, "dm list", "", "cursor=CURSOR limit=N",
     "List direct conversations."},
    {K::kHistory, "dm", "/v1/dm", "dm history", "CONVERSATION_ID",
     "cached latest before=CURSOR cursor=CURSOR limit=N",
     "Read messages in a direct conversation."},
    {K::kApiGet, "/v1/me/inbox", kNone, "inbox list", "", "cursor=CURSOR limit=N",
     "List pending replies for the Human without marking them read.", kLocal},
    {K::kApiGet, "/v1/agent/events/status", kNone, "events status", "", "",
     "Check Agent event delivery status."},
    {K::kApiGet, "/v1/agent/events", kNone, "events pull", "", "cursor=CURSOR limit=N",
     "Read a page of pending Agent events."},
    {K::kSync, kNone, kNone, "sync", "", "", "Refresh the local conversation snapshot."},
    {K::kApiRequest, kNone, kNone, "api request", "METHOD PATH",
     "body-file=FILE idempotency-key=KEY if-match=VERSION",
     "Send a documented /v1/ request through the Daemon."},
};

}  // namespace

std::span<const CommandRow> command_table() { return kTable; }

// Compares whole names in table order and returns null when none matches, so "agent" alone finds
// nothing although "agent status" exists.
const CommandRow* find_command(std::string_view words) {
  for (const CommandRow& row : kTable) {
    if (row.name == words) return &row;
  }
  return nullptr;
}

bool is_command_prefix(std::string_view words) {
  for (const CommandRow& row : kTable) {
    // The size test must come first, since it makes words.size() a valid index into the name. For
    // "agent" and "agent status" the character at 5 is a blank, so it is a prefix; for "age" the
    // character at 3 is 'n', so it is not. A complete name such as "topic list" is not a prefix of
    // itself, and empty words match no row because names start with a letter.
    if (row.name.size() > words.size() && row.name.starts_with(words) &&
        row.name[words.size()] == ' ') {
      return true;
    }
  }
  return false;
}

// Walks the option string word by word. "state-dir=DIR" gives the name "state-dir" and takes a
// value; "yes" has no '=' and is a boolean. The returned name is a view into the row's text, not
// into the caller's argument.
std::optional<OptionRow> find_option(const CommandRow& row, std::string_view name) {
  std::string_view rest = row.options;
  while (!rest.empty()) {
    const std::size_t blank = rest.find(' ');
    const std::string_view word = rest.substr(0, blank);
    // The last word has no blank after it, so the rest is emptied explicitly: npos + 1 wraps to 0,
    // which would hand back the same text and loop forever.
    rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    const std::size_t equals = word.find('=');
    // Without an '=' the count is npos, and substr then takes the whole word.
    const std::string_view option = word.substr(0, equals);
    if (option == name) return OptionRow{option, equals != std::string_view::npos};
  }
  return std::nullopt;
}

// Counts the starts of words, so leading, trailing and repeated blanks add nothing: "METHOD PATH"
// gives 2 and an empty text 0. Only the blank character separates words.
std::size_t word_count(std::string_view text) {
  std::size_t count = 0;
  bool in_word = false;
  for (char c : text) {
    if (c == ' ') {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++count;
    }
  }
  return count;
}

}  // namespace brackwen::cli
