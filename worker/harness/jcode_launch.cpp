/*
 * Opens and cross-checks what a jcode turn needs before it starts, and builds its command line.
 * prepare_harness_dirs comes first, because the later steps dereference the state and repository
 * handles that it puts in the context. The provider file and the executable must lie outside both
 * directories, and a session directory strictly inside the state directory. Containment is tested
 * on open handles, and a test that fails counts as a refusal.
 */
#include "worker/harness/jcode_launch.h"

#include <filesystem>

#include "llm/config_dir.h"
#include "llm/jcode_env.h"
#include "llm/provider_config.h"
#include "local-ipc/platform/file_status.h"
#include "local-ipc/platform/private_dir.h"
#include "local-ipc/utf8.h"
#include "worker/registry/text_rules.h"

namespace brackwen::worker::harness {

namespace {

// Whether `inner` is `outer` or lies inside it; a failing test counts as
// overlap.
bool overlaps(const ipc::CheckedDir& outer, const ipc::CheckedDir& inner) {
  auto contained = ipc::handles_contain_dir(outer, inner);
  return !contained || *contained;
}

// Keeps the normalised path next to the open handle. A relative path is refused, since its meaning
// would depend on the current directory.
Result<OpenedDir, HarnessError> open_repository_dir(const std::string& path) {
  if (!is_absolute_path(path)) return fail(HarnessError::kIsolation);
  auto dir = ipc::open_checked_dir(path);
  if (!dir) return fail(HarnessError::kIsolation);
  return OpenedDir{std::move(*dir), normalize_path_lexically(path)};
}

}  // namespace

Result<HarnessContext, HarnessError> prepare_harness_dirs(
    const std::string& state_path, const std::string& repo_path,
    const std::optional<std::string>& workspace_path) {
  HarnessContext context;
  auto state = open_state_dir_verified(state_path);
  if (!state) return fail(HarnessError::kInvalidState);
  auto state_checked = ipc::open_checked_dir(state->path());
  if (!state_checked) return fail(HarnessError::kInvalidState);
  context.state.emplace(std::move(*state));
  context.state_checked.emplace(std::move(*state_checked));

  auto repo = open_repository_dir(repo_path);
  if (!repo) return fail(repo.error());
  // Tested in both directions: state at /r/state with the repository at /r fails the first test,
  // and the reverse nesting fails the second.
  if (overlaps(repo->dir, *context.state_checked) || overlaps(*context.state_checked, repo->dir)) {
    return fail(HarnessError::kIsolation);
  }
  context.repo.emplace(std::move(*repo));

  if (workspace_path) {
    auto verified = open_state_dir_verified(*workspace_path);
    if (!verified) return fail(HarnessError::kIsolation);
    auto workspace = open_repository_dir(verified->path());
    if (!workspace) return fail(workspace.error());
    auto inside = ipc::handles_contain_dir(*context.state_checked, workspace->dir);
    // Containment includes the directory itself, so the ids are compared as well: a workspace must
    // be a real subdirectory of state.
    if (!inside || !*inside || workspace->dir.id() == context.state_checked->id()) {
      return fail(HarnessError::kIsolation);
    }
    context.workspace.emplace(std::move(*workspace));
  }
  return context;
}

Result<void, HarnessError> load_jcode_provider(HarnessContext& context,
                                               const std::optional<std::string>& provider_file,
                                               bool loopback) {
  // One code for each failure below: InvalidProvider when the caller named a file, ModelSettings
  // when the default location is used.
  const HarnessError failure =
      provider_file ? HarnessError::kInvalidProvider : HarnessError::kModelSettings;
  std::filesystem::path file;
  if (provider_file) {
    file = *provider_file;
  } else {
    const auto config_dir = llm::resolve_llm_config_dir();
    if (!config_dir) return fail(failure);
    file = *config_dir / llm::kJcodeEnvFileName;
  }
  // A path such as /conf/ has an empty file name and is refused, as is a relative one.
  if (!file.is_absolute() || !file.has_parent_path() || file.filename().empty()) {
    return fail(failure);
  }
  auto parent_verified = open_state_dir_verified(file.parent_path().string());
  if (!parent_verified) return fail(failure);
  auto parent = ipc::open_checked_dir(parent_verified->path());
  if (!parent) return fail(failure);
  // Only one direction is tested: the file's directory may contain the repository, as with
  // /u/jcode.env and /u/repo, but may not be the repository or lie inside it.
  if (overlaps(*context.state_checked, *parent) || overlaps(context.repo->dir, *parent)) {
    return fail(failure);
  }
  // On this path loopback has no effect, and the loader gets the directory, not the file.
  if (!provider_file) {
    auto connection = llm::load_effective_provider(parent_verified->path());
    if (!connection) return fail(failure);
    context.provider = std::move(*connection);
    return {};
  }
  auto text = ipc::read_file_limited(file, kMaxProviderFileBytes);
  if (!text) return fail(failure);
  auto parsed = llm::parse_jcode_env(*text);
  if (!parsed) return fail(failure);
  std::optional<std::string> model = parsed->model;
  // Only the OpenAI format gets a fallback model; for another format a missing model goes on as
  // empty to make_provider_connection.
  if (!model && parsed->format == llm::ProviderFormat::kOpenai) {
    model = llm::kFileOpenaiFallbackModel;
  }
  auto connection = llm::make_provider_connection(
      llm::Credentials{parsed->format, parsed->base_url, parsed->key}, model,
      loopback ? llm::FixtureException::kAllowed : llm::FixtureException::kOff);
  if (!connection) return fail(failure);
  context.provider = std::move(*connection);
  return {};
}

Result<HarnessContext, HarnessError> preflight_jcode_harness(
    const std::string& state_path, const std::string& repo_path,
    const std::optional<std::string>& workspace_path,
    const std::optional<std::string>& provider_file, bool loopback) {
  auto context = prepare_harness_dirs(state_path, repo_path, workspace_path);
  if (!context) return context;
  if (auto loaded = load_jcode_provider(*context, provider_file, loopback); !loaded) {
    return fail(loaded.error());
  }
  return context;
}

// Returns the open file and not its path, so the size check applies to the very file that the
// caller then holds, even if the path is replaced afterwards. Each failure gives the same code.
Result<ipc::UniqueFd, HarnessError> open_jcode_executable(const HarnessContext& context,
                                                          const std::string& path) {
  constexpr HarnessError kFailure = HarnessError::kJcodeStockRequired;
  if (!is_absolute_path(path)) return fail(kFailure);
  const std::filesystem::path file(path);
  const std::string name = file.filename().string();
  if (name.empty() || !ipc::is_valid_utf8(name) || !ipc::is_safe_file_name(name)) {
    return fail(kFailure);
  }
  auto parent = ipc::open_checked_dir(file.parent_path());
  if (!parent) return fail(kFailure);
  if (overlaps(*context.state_checked, *parent) || overlaps(context.repo->dir, *parent)) {
    return fail(kFailure);
  }
  auto opened = ipc::open_pinnable_file(*parent, name);
  if (!opened) return fail(kFailure);
  const auto size = ipc::regular_file_size(opened->get());
  if (!size || *size > kMaxExecutableBytes) return fail(kFailure);
  return std::move(*opened);
}

Result<StateRoot, HarnessError> open_session_dir(const HarnessContext& context,
                                                 const std::string& path) {
  constexpr HarnessError kFailure = HarnessError::kInvalidState;
  auto session = open_state_dir_verified(path);
  if (!session) return fail(kFailure);
  auto checked = ipc::open_checked_dir(session->path());
  if (!checked) return fail(kFailure);
  const ipc::CheckedDir& state = *context.state_checked;
  auto inside = ipc::handles_contain_dir(state, *checked);
  if (!inside || !*inside || checked->id() == state.id()) return fail(kFailure);
  // Without a workspace there is nothing more to keep apart. With one, neither directory may hold
  // the other.
  if (context.workspace &&
      (overlaps(context.workspace->dir, *checked) || overlaps(*checked, context.workspace->dir))) {
    return fail(kFailure);
  }
  return std::move(*session);
}

// The strings are taken by value so that they live in the coroutine frame. The handles opened here
// close on return, so a passed check keeps nothing for a later turn.
boost::asio::awaitable<Result<void, HarnessError>> check_jcode_setup(
    std::string state_path, std::string repo_path, std::optional<std::string> provider_file,
    bool loopback, std::string executable_path) {
  auto context = prepare_harness_dirs(state_path, repo_path, std::nullopt);
  if (!context) co_return fail(context.error());
  if (auto loaded = load_jcode_provider(*context, provider_file, loopback); !loaded) {
    co_return fail(loaded.error());
  }
  // The open checks the size on the open file already; nothing else blocks.
  auto executable = open_jcode_executable(*context, executable_path);
  if (!executable) co_return fail(executable.error());
  co_return Result<void, HarnessError>();
}

// Unix socket addresses have little room for a path. The suffix adds 10 bytes, so a 30-byte
// runtime_dir gives 40. Past kMaxSocketPath the relative form is used, which works only if the
// child's working directory sits beside one named runtime.
std::string jcode_socket_argument(const std::string& runtime_dir) {
  std::string absolute = runtime_dir + "/turn.sock";
  if (absolute.size() <= kMaxSocketPath) return absolute;
  return "../runtime/turn.sock";
}

ipc::ChildCommand build_jcode_command(const JcodeCommandPaths& paths,
                                      const std::optional<std::string>& continue_session,
                                      std::string_view relay_authority,
                                      std::string_view prompt_reference) {
  const std::string proxy = "http://" + std::string(relay_authority);
  ipc::ChildCommand command;
  command.program = paths.program;
  command.program_fd = paths.program_fd;
  command.env = {
      "PATH=/usr/bin:/bin",
      "JCODE_RUNTIME_DIR=" + paths.runtime,
      "JCODE_HOME=" + paths.home,
      "JCODE_NON_INTERACTIVE=1",
      "JCODE_NO_AUTO_UPDATE=1",
      "JCODE_NO_TELEMETRY=1",
      "JCODE_NO_BROWSER=1",
      "JCODE_DISABLE_POWER_INHIBIT=1",
      "JCODE_DISABLE_CLAUDE_MCP=1",
      "JCODE_HOOKS_DISABLED=1",
      "JCODE_RUN_MCP=0",
      "JCODE_RUN_AUTO_POKE=0",
      "JCODE_AUTO_POKE=0",
      "NO_PROXY=127.0.0.1",
      "no_proxy=127.0.0.1",
  };
  // Points the usual home, temporary and XDG variables at paths.home, so that files placed by them
  // land there.
  for (const char* name : {"HOME", "USERPROFILE", "APPDATA", "LOCALAPPDATA", "TEMP", "TMP",
                           "TMPDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    command.env.push_back(std::string(name) + "=" + paths.home);
  }
  for (const char* name :
       {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    command.env.push_back(std::string(name) + "=" + proxy);
  }
  command.cwd = paths.cwd;
  // The profile name has to match the providers section of the rendered config, or the child would
  // look for a profile that is not there.
  command.args = {"--quiet",       "--no-update",
                  "--no-selfdev",  "--provider-profile",
                  "tolve-runtime", "--tool-profile",
                  "none",          "--disable-base-tools",
                  "--socket",      jcode_socket_argument(paths.runtime)};
  if (continue_session) {
    command.args.push_back("--resume");
    command.args.push_back(*continue_session);
  }
  // After the bare -- nothing is read as an option, even a reference that starts with a dash.
  for (const char* arg : {"run", "--json", "--"}) command.args.push_back(arg);
  command.args.push_back(std::string(prompt_reference));
  // The child gets no input and its error output is discarded; standard output is the one stream
  // left for the caller to read.
  command.stdin_mode = ipc::ChildCommand::Stdio::kNull;
  command.stdout_mode = ipc::ChildCommand::Stdio::kPipe;
  command.stderr_mode = ipc::ChildCommand::Stdio::kNull;
  return command;
}

}  // namespace brackwen::worker::harness
