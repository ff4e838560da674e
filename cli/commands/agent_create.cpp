/*
 * Registers an Agent with the local Daemon in two steps. dispatch_agent_create chooses the
 * workspace, checks the options, builds the registration body and finds the credentials and state
 * folder, then passes it all on as a CommandRun. run_agent_registration connects to the Daemon,
 * adds the repository to the body, sends it and accepts the reply only if check_create_receipt
 * confirms the request. It reads run.registration and run.credential without testing them, so both
 * must be set. Errors are labelled with the stage they arose in, except a failed send, which has
 * its own mapping.
 */
#include "cli/commands/agent_create.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "cli/commands/credentials.h"
#include "cli/commands/dispatcher.h"
#include "cli/commands/validators.h"
#include "cli/login/credentialed.h"
#include "cli/output/agent_create_stage.h"
#include "cli/output/redaction.h"
#include "cli/output/whitespace.h"
#include "cli/transport/daemon_client.h"
#include "cli/workspace/project_folder.h"
#include "cli/workspace/separate_workspace.h"
#include "local-ipc/identifiers.h"
#include "local-ipc/local_api.h"
#include "local-ipc/platform/file_status.h"
#include "local-ipc/platform/user_dirs.h"
#include "local-ipc/unicode_class.h"
#include "local-ipc/utf8.h"

namespace brackwen::cli {

namespace {

namespace fs = std::filesystem;
using SortedJson = nlohmann::json;

// Counted in code points after trimming, so 500 two-byte letters, 1000 bytes in all, still fit.
constexpr std::size_t kDescriptionLimit = 500;
// Counted in bytes after trimming, so 40 two-byte letters fill it.
constexpr std::size_t kNameLimit = 80;

// Null means the option is absent, which callers keep apart from an empty value. The pointer leads
// into the map and is good only while that entry exists.
const std::string* find(const OptionMap& options, const char* name) {
  auto found = options.find(name);
  return found == options.end() ? nullptr : &found->second;
}

// Covers the range below the space, and DEL together with the control range above it, up to 0x9f.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Text that is not valid UTF-8 counts as having a control character, so callers refuse it with the
// same message.
bool has_control(std::string_view text) {
  const auto decoded = ipc::decode_utf8(text);
  if (!decoded) return true;
  for (char32_t c : *decoded) {
    if (is_control(c)) return true;
  }
  return false;
}

// Needs at least one letter, so "123 - 456!" fails. Control characters inside the trimmed text
// fail too, which keeps the role on one line.
bool is_valid_description(const std::string* value) {
  if (value == nullptr) return false;
  const auto decoded = ipc::decode_utf8(trim_whitespace(*value));
  if (!decoded || decoded->size() > kDescriptionLimit) return false;
  bool letter = false;
  for (char32_t c : *decoded) {
    if (is_control(c)) return false;
    // isalpha is defined only for values that fit an unsigned char, so it gets ASCII alone. The
    // Unicode test starts at 0xaa, the first letter beyond ASCII.
    letter |= (c < 0x80 && std::isalpha(static_cast<int>(c)) != 0) ||
              (c >= 0xaa && ipc::is_alphabetic_char(c));
  }
  return letter;
}

CliError usage(std::string_view message) { return invalid_usage_error(message); }

CliError local_path_error() { return usage("Supply a nonempty local path."); }

// Paths travel to the Daemon and to the terminal as text.
CliError non_utf8_path_error() { return usage("Local paths must be valid UTF-8 text."); }

// A value made absolute against the current directory; the file itself is
// not looked at here.
Result<std::string, CliError> absolute_local_path(const std::string& value) {
  // Tested first, because a blank value would otherwise turn into a path under the current
  // directory.
  if (trim_whitespace(value).empty()) return fail(local_path_error());
  std::error_code error;
  // The dots are removed as text, without following links: from /r, "env/../jcode.env" becomes
  // /r/jcode.env whether or not env exists.
  const fs::path absolute = fs::absolute(fs::path(value), error).lexically_normal();
  if (error) return fail(local_path_error());
  if (!ipc::is_valid_utf8(absolute.native())) return fail(non_utf8_path_error());
  return absolute.native();
}

// The type is tested as well as the permission, because a folder can have execute bits. A missing
// file gives false and no exception.
bool is_executable_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ipc::may_execute_path(path);
}

// Links are followed, so the Daemon is given the real file: links/jcode that points to
// real/harness is returned as real/harness.
std::optional<std::string> resolve_candidate(const fs::path& candidate) {
  if (!is_executable_file(candidate)) return std::nullopt;
  std::error_code error;
  const fs::path resolved = fs::canonical(candidate, error);
  if (error) return std::nullopt;
  return resolved.native();
}

// Keeps an unset variable apart from an empty one.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void write_progress(const AgentRegistration& registration) {
  std::string text = workspace_summary_text(registration.selection) + "\n";
  if (registration.selection.project_root) {
    text += "\tProject: " + *registration.selection.project_root + "\n";
  }
  // A progress line that cannot be written changes nothing about the
  // registration itself.
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  (void)std::fflush(stderr);
}

// nlohmann::json keeps its objects ordered by key, so the detour through it sorts the members,
// those of nested objects included.
Json sorted_copy(const Json& object) { return Json(SortedJson(object)); }

}  // namespace

// A bare name is looked for in the PATH entries and then in ~/.local/bin. Any other value is taken
// as a path and tried once, relative to the current directory, without a search. An empty value
// matches no file and gives no result.
std::optional<std::string> find_harness_executable(std::string_view value,
                                                   std::optional<std::string_view> path_variable,
                                                   std::optional<std::string_view> home) {
  // "." and ".." have no slash but name folders, so they are not searched for.
  const bool bare = !value.empty() && value != "." && value != ".." &&
                    value.find('/') == std::string_view::npos &&
                    value.find('\\') == std::string_view::npos;
  if (!bare) return resolve_candidate(fs::path(value));
  if (path_variable) {
    std::string_view rest = *path_variable;
    // Splits at colons: "/a::/b" yields "/a", an empty entry and "/b". For the last entry colon is
    // npos, and substr then takes all that is left.
    for (;;) {
      const std::size_t colon = rest.find(':');
      const std::string_view entry = rest.substr(0, colon);
      // Relative and empty entries are skipped, so the current directory does not decide which
      // program gets registered. A match that is not an executable file does not end the search.
      if (entry.starts_with('/')) {
        if (auto found = resolve_candidate(fs::path(entry) / value)) return found;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The message for a missing harness names ~/.local/bin, where installers
  // put it; that folder is searched too.
  if (home && home->starts_with('/')) {
    return resolve_candidate(fs::path(*home) / ".local" / "bin" / value);
  }
  return std::nullopt;
}

// Checks the options in a fixed order, and the first failure decides the message. It does not
// contact the Daemon. The body it returns has no "repo", which run_agent_registration fills in
// later.
Result<SortedJson, CliError> run_agent_create(const OptionMap& options,
                                              const WorkspaceSelection& selection) {
  auto slug = validate_agent_slug(options);
  if (!slug) return fail(std::move(slug).error());
  const std::string* description = find(options, "description");
  if (!is_valid_description(description)) {
    return fail(usage("Supply an Agent role in --description (1–500 characters)."));
  }
  const std::string* topic = find(options, "topic-id");
  if (topic == nullptr || !ipc::is_prefixed_hex_id(*topic, ipc::kTopicPrefix)) {
    return fail(usage("Supply a canonical Topic ID with --topic-id."));
  }
  const std::string& harness = selection.harness;
  const std::string other = harness == "jcode" ? "codex" : "jcode";
  if (options.contains(other) || options.contains(other + "-env-file")) {
    return fail(usage("Harness flags must match --harness."));
  }
  const std::string* connection = find(options, "connection-id");
  const std::string* token_file = find(options, "token-file");
  // Comparing the two tests for null demands both options or neither. The code below relies on it
  // when it reads token_file once connection is set.
  if ((connection != nullptr) != (token_file != nullptr) ||
      (connection != nullptr &&
       !ipc::is_prefixed_hex_id(*connection, ipc::kAgentConnectionPrefix))) {
    return fail(
        usage("To adopt a grant, supply both --connection-id and its private --token-file."));
  }
  const std::string* name = find(options, "name");
  std::string shown_name = *slug;
  if (name != nullptr) {
    const std::string_view trimmed = trim_whitespace(*name);
    // The length is taken after trimming but control characters are looked for in the value as
    // given, so " nnn " may have blanks around 80 bytes while "Scout\t" is refused.
    if (trimmed.size() > kNameLimit || has_control(*name)) {
      return fail(usage("Choose a shorter, single-line Agent name (up to 80 UTF-8 bytes)."));
    }
    // A blank name is no error; the slug stays as the name.
    if (!trimmed.empty()) shown_name = std::string(trimmed);
  }

  // The option has the harness's own name, as in --jcode, and may give a path or another name to
  // search for. Without it the harness name is searched for.
  const std::string* harness_option = find(options, harness.c_str());
  const auto path_variable = environment("PATH");
  const auto home = ipc::home_dir();
  // The views point into path_variable and home, so both locals must outlive this call.
  const auto executable = find_harness_executable(
      harness_option ? std::string_view(*harness_option) : std::string_view(harness),
      path_variable ? std::optional<std::string_view>(*path_variable) : std::nullopt,
      home ? std::optional<std::string_view>(home->native()) : std::nullopt);
  if (!executable) {
    return fail(usage("Supply an executable with --" + harness + " or put " + harness +
                      " on PATH or in ~/.local/bin."));
  }
  // The JSON library throws when it writes text that is not UTF-8, so such a path has to be
  // refused before it enters the body.
  if (!ipc::is_valid_utf8(*executable)) return fail(non_utf8_path_error());

  // Stays empty when the option is absent, and the key is sent all the same.
  std::string env_file;
  if (const std::string* value = find(options, (harness + "-env-file").c_str())) {
    auto absolute = absolute_local_path(*value);
    if (!absolute) return fail(std::move(absolute).error());
    env_file = std::move(absolute).value();
  }

  SortedJson body = SortedJson::object();
  body["id"] = *slug;
  body["name"] = shown_name;
  body["description"] = std::string(trim_whitespace(*description));
  body["topicId"] = *topic;
  body["harness"] = harness;
  Json access = Json::object();
  write_workspace_access_keys(selection, access);
  for (const auto& [key, value] : access.items()) body[key] = SortedJson(value);
  // The key follows the harness: for jcode the body gets "jcode" and "jcodeEnvFile".
  body[harness] = *executable;
  body[harness + "EnvFile"] = env_file;
  if (const std::string* baseline = find(options, "baseline")) body["baseline"] = *baseline;
  if (connection != nullptr) {
    body["connectionId"] = *connection;
    auto absolute = absolute_local_path(*token_file);
    if (!absolute) return fail(std::move(absolute).error());
    body["credentialFile"] = std::move(absolute).value();
  }
  return body;
}

// Compares the reply with what was asked and returns a copy holding only the known members.
Result<Json, CliError> check_create_receipt(const Json& reply, const OptionMap& options,
                                            const WorkspaceSelection& selection) {
  // A missing member, or a reply that is no object, reads as null. The tests below then fail in
  // the ordinary way and do not throw.
  auto member = [&](const char* name) -> Json {
    if (!reply.is_object()) return Json();
    auto found = reply.find(name);
    return found == reply.end() ? Json() : *found;
  };
  auto text_of = [&](const char* name) -> std::optional<std::string> {
    const Json value = member(name);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  };
  auto option_is = [&](const char* receipt_name, const char* option_name) {
    const std::string* wanted = find(options, option_name);
    return wanted != nullptr && text_of(receipt_name) == *wanted;
  };

  // Tested before everything else because it has its own message; a reply that is no object ends
  // here too.
  if (text_of("workspace_access") != "read-only") {
    return fail(new_cli_error(
        kExitUnavailable, "request_unconfirmed",
        "The Runtime did not confirm the requested workspace access. Verify the signed-in Human's "
        "grant and local binding as described in 'tolve help agent access' before retrying."));
  }
  const auto connection = text_of("connection_id");
  const auto device = text_of("device_id");
  const auto baseline = text_of("baseline");
  const auto workspace = text_of("workspace");
  // The order matters: connection and device are tested for a value before they are dereferenced.
  bool confirmed = option_is("id", "id") && option_is("topic_id", "topic-id") &&
                   text_of("harness") == selection.harness && connection &&
                   ipc::is_prefixed_hex_id(*connection, ipc::kAgentConnectionPrefix) && device &&
                   ipc::is_prefixed_hex_id(*device, ipc::kDevicePrefix);
  if (const std::string* adopted = find(options, "connection-id")) {
    confirmed = confirmed && connection == *adopted;
  }
  confirmed = confirmed && baseline && !baseline->empty();
  // A separate workspace is registered with the baseline "main", so the receipt must say the same.
  // confirmed already implies that baseline has a value.
  if (confirmed && !selection.project_root) confirmed = *baseline == "main";
  if (const std::string* wanted = find(options, "baseline"); confirmed && wanted) {
    constexpr std::string_view kHeads = "refs/heads/";
    // Asked for "refs/heads/dev", the receipt may say that or "dev". Asked for "dev", it must say
    // "dev"; the long form is then refused.
    const std::string_view branch = std::string_view(*wanted).starts_with(kHeads)
                                        ? std::string_view(*wanted).substr(kHeads.size())
                                        : std::string_view(*wanted);
    confirmed = *baseline == *wanted || *baseline == branch;
  }
  // The flags must be real booleans, so the text "true" fails. agent_dm may have either value but
  // has to be present.
  confirmed = confirmed && workspace && workspace->starts_with('/') &&
              member("registered") == Json(true) && member("subscribed") == Json(true) &&
              member("agent_dm").is_boolean();
  if (!confirmed) return fail(request_unconfirmed_error());

  Json result = Json::object();
  for (const char* name :
       {"agent_dm", "baseline", "connection_id", "device_id", "harness", "id", "registered",
        "subscribed", "topic_id", "workspace", "workspace_access"}) {
    result[name] = member(name);
  }
  return result;
}

// Does all the work that needs no Daemon. Options are checked before credentials, so a mistyped
// option is reported even to someone who is not signed in.
Result<DaemonReply, CliError> dispatch_agent_create(const ParsedCommand& command,
                                                    const OutputFlags& flags) {
  const OptionMap& options = command.options;
  const bool project = options.contains("repo") || options.contains("current-project");
  // No Daemon has been reached yet, so there is no version to pass. project is read from the
  // options because the selection itself may be what failed.
  auto staged = [&](CliError error, std::string_view stage) {
    map_agent_create_phase(error, stage, project, std::nullopt);
    return fail(std::move(error));
  };

  auto selection = run_agent_workspace_preview(options);
  if (!selection) return staged(std::move(selection).error(), "workspace_selection");
  auto body = run_agent_create(options, *selection);
  if (!body) return staged(std::move(body).error(), "agent_configuration");

  auto agent_only = read_agent_only_mode();
  if (!agent_only) return staged(std::move(agent_only).error(), "sign_in");
  auto credential = resolve_cli_credentials(true, *agent_only);
  if (!credential) return staged(std::move(credential).error(), "sign_in");

  auto state_dir = choose_state_dir(find(options, "state-dir")
                                        ? std::optional<std::string>(*find(options, "state-dir"))
                                        : std::nullopt);
  if (!state_dir) return staged(std::move(state_dir).error(), "daemon_connection");

  auto registration = std::make_shared<AgentRegistration>();
  // selection and body are moved from here on, so nothing further down may read them.
  registration->selection = std::move(selection).value();
  registration->options = std::move(body).value();

  CommandRun run;
  // The plan has no body yet; it can be written only once the repository is known, in
  // run_agent_registration.
  RequestPlan plan = new_request_plan("POST", ipc::kManagedCreatePath, ReadMode::kJson);
  plan.expected_status = 200;
  run.plan = std::move(plan);
  run.row = command.row;
  run.options = options;
  run.flags = flags;
  run.credential = std::move(credential).value();
  run.state_dir = std::move(state_dir).value();
  run.registration = std::move(registration);
  return run_request_plan(std::move(run));
}

// Takes the run by value, so the coroutine frame owns it and the references below stay good across
// each co_await.
boost::asio::awaitable<Result<DaemonReply, CliError>> run_agent_registration(CommandRun run) {
  const AgentRegistration& registration = *run.registration;
  const WorkspaceSelection& selection = registration.selection;
  const bool project = selection.project_root.has_value();
  const CliCredential& credential = *run.credential;
  // Empty until the Daemon's identity has been read. staged captures it by reference, so later
  // errors carry the version without further work.
  std::optional<std::string> version;
  auto staged = [&](CliError error, std::string_view stage) {
    map_agent_create_phase(error, stage, project, version);
    return fail(std::move(error));
  };

  ConnectTimings timings;
  timings.deadline = std::chrono::steady_clock::now() + kConnectLimit;
  auto connecting = connect_verified_daemon(run.state_dir, timings);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return staged(std::move(connected).error(), "daemon_connection");
  // Tested before a workspace is created, so a Daemon that cannot manage Agents leaves no new
  // folder behind.
  if (!enrolls_agents(connected->identity)) {
    co_return staged(cannot_manage_agents_error(), "runtime_support");
  }
  if (auto found = connected->identity.find("version");
      found != connected->identity.end() && found->is_string()) {
    version = found->get<std::string>();
  }
  // Belongs to connected, which must stay alive until the reply is in; the owner check and the
  // registration use this same connection.
  net::HttpConnection& sender = *connected->sender;

  if (!run.flags.json) write_progress(registration);
  nlohmann::json options = registration.options;
  if (project) {
    options["repo"] = *selection.project_root;
  } else {
    // A separate workspace is made for one origin, owner, Topic and Agent, so the owner's id has
    // to be fetched first.
    auto confirming = confirm_reply_actor(sender, credential);
    auto owner = co_await std::move(confirming);
    if (!owner) co_return staged(std::move(owner).error(), "verify_owner");
    WorkspaceOwner workspace_owner{credential.api_origin, owner->id,
                                   options.value("topicId", std::string()),
                                   options.value("id", std::string())};
    auto workspace = create_separate_workspace(workspace_owner, run.state_dir);
    if (!workspace) co_return staged(std::move(workspace).error(), "prepare_workspace");
    if (!ipc::is_valid_utf8(*workspace))
      co_return staged(non_utf8_path_error(), "prepare_workspace");
    options["repo"] = *workspace;
    // Replaces any baseline from the options and agrees with the "main" that check_create_receipt
    // demands when there is no project.
    options["baseline"] = "main";
  }

  RequestPlan plan = std::move(run.plan);
  plan.body = nlohmann::json{{"options", options}}.dump();
  auto sending = send_with_credentials(sender, std::move(plan), credential);
  auto reply = co_await std::move(sending);
  if (!reply) {
    CliError error = std::move(reply).error();
    map_agent_registration_error(error, project, false, version);
    co_return fail(std::move(error));
  }
  Json value;
  CliError invalid;
  if (!expect_valid_reply(std::move(reply).value(), value, invalid)) {
    co_return staged(std::move(invalid), "verify_receipt");
  }
  // run.options is still whole here, because only run.plan was moved out of the run.
  auto receipt = check_create_receipt(value, run.options, selection);
  if (!receipt) co_return staged(std::move(receipt).error(), "verify_receipt");
  Json result = std::move(receipt).value();
  // Added after the check, since the receipt's copy holds nothing but the listed members.
  workspace_summary_json(selection, result);
  DaemonReply output(sorted_copy(result));
  // Comes last so that it covers the whole output, the workspace summary included.
  redact_reply_body(
      output, credential.token ? std::optional<std::string_view>(*credential.token) : std::nullopt);
  co_return output;
}

}  // namespace brackwen::cli
