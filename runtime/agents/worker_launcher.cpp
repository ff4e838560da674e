#include "runtime/agents/worker_launcher.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>

#include "local-ipc/platform/checked_dir.h"

namespace brackwen::agents {
namespace {

// In place of the Windows profile variables: where the worker finds the
// user's data and temporary directories.
constexpr std::array<const char*, 4> kProfileVariables = {"LOCALAPPDATA", "XDG_DATA_HOME", "HOME",
                                                          "TMPDIR"};
// The model provider settings and the configuration directory, which only
// the commands that talk to a model need.
constexpr std::array<const char*, 9> kModelVariables = {
    "OPENAI_API_KEY",     "OPENAI_TOKEN",    "OPENAI_BASE_URL",
    "OPENAI_MODEL",       "JCODE_MODEL",     "ANTHROPIC_API_KEY",
    "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL", "BRACKWEN_CONFIG_DIR"};
// The certificate roots OpenSSL reads in place of the system store. The
// Daemon's connection check trusts them, so the worker whose relay makes the
// turns' model calls must trust the same ones, or a check that says connected
// is followed by turns that fail on an unknown root.
constexpr std::array<const char*, 2> kTrustVariables = {"SSL_CERT_FILE", "SSL_CERT_DIR"};

#ifdef BRACKWEN_TEST_TLS_ROOTS
// A test build's extra root for the fake providers: the worker's relay is the
// one that calls them, so it follows the model settings.
constexpr char kTestRootVariable[] = "BRACKWEN_TEST_TLS_ROOT_FILE";
#endif

void copy_if_set(std::vector<std::string>& env, const char* name) {
  // An empty value counts as present.
  if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
}

}  // namespace

WorkerLauncher locate_worker_executable(std::filesystem::path state_dir) {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !self.is_absolute()) return WorkerLauncher(std::nullopt, std::move(state_dir));
  return WorkerLauncher(self.parent_path() / kWorkerProgramName, std::move(state_dir));
}

std::vector<std::string> worker_environment(const std::vector<std::string>& args) {
  std::vector<std::string> env;
  env.push_back(std::string("PATH=") + kWorkerPath);
  for (const char* name : kProfileVariables) copy_if_set(env, name);
  const auto command = args.empty() ? std::nullopt : ipc::worker_command_from_word(args.front());
  if (command == ipc::WorkerCommand::kManage || command == ipc::WorkerCommand::kRun) {
    for (const char* name : kModelVariables) copy_if_set(env, name);
    for (const char* name : kTrustVariables) copy_if_set(env, name);
#ifdef BRACKWEN_TEST_TLS_ROOTS
    copy_if_set(env, kTestRootVariable);
#endif
  }
  std::sort(env.begin(), env.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, a.find('=')) < b.substr(0, b.find('='));
  });
  return env;
}

std::vector<std::string> worker_arguments(ipc::WorkerCommand command,
                                          std::vector<std::string> operands) {
  operands.insert(operands.begin(), std::string(ipc::worker_command_word(command)));
  return operands;
}

Result<WorkerCommand, AgentsError> build_worker_command(const WorkerLauncher& launcher,
                                                        const std::vector<std::string>& args) {
  if (!launcher.worker_path()) return fail(runtime_unavailable());
  const std::filesystem::path& program = *launcher.worker_path();
  const std::filesystem::path dir_path = program.parent_path();
  if (dir_path.empty() || !program.has_filename()) return fail(runtime_unavailable());
  auto dir = ipc::open_checked_dir(dir_path);
  if (!dir.ok()) return fail(runtime_unavailable());
  auto file = ipc::open_pinnable_file(*dir, program.filename().string());
  if (!file.ok()) return fail(runtime_unavailable());

  WorkerCommand worker;
  worker.program = std::move(*file);
  ipc::ChildCommand& command = worker.command;
  command.program = program.string();
  command.program_fd = worker.program.get();
  command.args.push_back(launcher.state_dir().string());
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = worker_environment(args);
  command.cwd = dir_path;
  command.stderr_mode = ipc::ChildCommand::Stdio::kNull;
  return worker;
}

}  // namespace brackwen::agents
