// How the jcode harness is found, checked and started: the preflight of an
// inbox event (directories and provider settings), the checks of the
// configured executable and of the Agent's session directory, the setup check
// at enrolment, and the harness's command line and cleared environment.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "llm/endpoint.h"
#include "local-ipc/base/result.h"
#include "local-ipc/platform/checked_dir.h"
#include "local-ipc/platform/child_process.h"
#include "local-ipc/platform/unique_fd.h"
#include "worker/registry/state_root.h"
#include "worker/turn/harness_error.h"

namespace brackwen::worker::harness {

inline constexpr std::size_t kMaxExecutableBytes = 268435456;
inline constexpr std::size_t kMaxProviderFileBytes = 32768;
// The longest Unix socket path the system takes (108 bytes with its NUL).
inline constexpr std::size_t kMaxSocketPath = 107;

// A directory opened and checked, with the path it was named by.
struct OpenedDir {
  ipc::CheckedDir dir;
  std::string path;
};

// What the preflight of one event found; held open until that event's turn
// ends.
struct HarnessContext {
  std::optional<StateRoot> state;  // always set; optional only for late construction
  std::optional<ipc::CheckedDir> state_checked;
  std::optional<OpenedDir> repo;
  std::optional<OpenedDir> workspace;
  llm::ProviderConnection provider;  // holds the provider key
};

// The state directory, the repository (apart from it) and the workspace
// (inside it). InvalidState for the state directory, Isolation otherwise.
Result<HarnessContext, HarnessError> prepare_harness_dirs(
    const std::string& state_path, const std::string& repo_path,
    const std::optional<std::string>& workspace_path);

// The provider settings from the Agent's own file (InvalidProvider) or the
// model configuration (ModelSettings); either's directory must lie outside
// the state directory and the repository. `loopback` admits the loopback
// fixture provider.
Result<void, HarnessError> load_jcode_provider(HarnessContext& context,
                                               const std::optional<std::string>& provider_file,
                                               bool loopback);

Result<HarnessContext, HarnessError> preflight_jcode_harness(
    const std::string& state_path, const std::string& repo_path,
    const std::optional<std::string>& workspace_path,
    const std::optional<std::string>& provider_file, bool loopback);

// The configured executable, opened without following a link: an absolute
// path to a regular file of at most kMaxExecutableBytes that only its owner
// (the user or root) may write, outside the state directory and the
// repository. JcodeStockRequired.
Result<ipc::UniqueFd, HarnessError> open_jcode_executable(const HarnessContext& context,
                                                          const std::string& path);

// The Agent's session directory: private, inside the state directory and not
// the state directory itself, apart from the workspace. InvalidState.
Result<StateRoot, HarnessError> open_session_dir(const HarnessContext& context,
                                                 const std::string& path);

// The enrolment check: directories, provider and executable, nothing
// written or started.
boost::asio::awaitable<Result<void, HarnessError>> check_jcode_setup(
    std::string state_path, std::string repo_path, std::optional<std::string> provider_file,
    bool loopback, std::string executable_path);

struct JcodeCommandPaths {
  std::string program;  // the turn's copy
  int program_fd = -1;  // its read-only descriptor, which is what runs
  std::string home;
  std::string runtime;
  std::string cwd;
};

// The harness's socket as it is passed: the absolute path when it fits a
// Unix socket address, else the same file seen from the working directory.
std::string jcode_socket_argument(const std::string& runtime_dir);

// The command line and the whole environment of the harness.
ipc::ChildCommand build_jcode_command(const JcodeCommandPaths& paths,
                                      const std::optional<std::string>& continue_session,
                                      std::string_view relay_authority,
                                      std::string_view prompt_reference);

}  // namespace brackwen::worker::harness
