/*
 * Turns the command words into an exit status: 0 after printing the version or after a lifecycle
 * that ended without error, 1 after a message on stderr. daemon_main settles which state directory
 * to use, then serve_daemon checks it, takes the machine lock, prepares the directory and runs the
 * Daemon. Failures travel back as Error values and are printed in one place, report.
 */
#include "runtime/daemon/daemon_main.h"

#include <fmt/format.h>

#include <cstdio>
#include <variant>

#include "build_config.h"
#include "local-ipc/dirs.h"
#include "local-ipc/platform/daemon_socket.h"
#include "local-ipc/platform/private_dir.h"
#include "runtime/daemon/command_line.h"
#include "runtime/daemon/serve.h"

namespace brackwen::daemon {

namespace {

constexpr char kNoStateDir[] = "no Daemon state directory";
constexpr char kNotAbsolute[] = "the Daemon state directory must be absolute";
constexpr char kMachineLockHeld[] =
    "another Daemon or unknown process holds the machine lock; explicitly activate the "
    "intended Runtime first";

int report(const Error& failure) {
  std::fprintf(stderr, "Error: %s\n", failure.message.c_str());
  return 1;
}

}  // namespace

Error io_failure(const ipc::IoError& error) {
  // Doubled braces print as single ones; the quotes around the message come from quote_message.
  return Error{"io_error", fmt::format("IoError {{ kind: {}, message: {} }}", error.code(),
                                       quote_message(error.describe()))};
}

Error daemon_failure(std::string_view text) { return Error{"daemon_failure", quote_message(text)}; }

std::string quote_message(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

Result<void> serve_daemon(const std::filesystem::path& state_dir) {
  // Nothing is touched before the path is known to be absolute.
  if (state_dir.empty() || state_dir.native().front() != '/') {
    return fail(daemon_failure(kNotAbsolute));
  }
  // Taken before the directory is created, so a start refused here leaves the state directory
  // untouched. Whatever the cause of the refusal, the message is the same.
  auto machine_lock = ipc::acquire_machine_lock();
  if (!machine_lock.ok()) return fail(daemon_failure(kMachineLockHeld));

  if (auto created = ipc::create_private_dir(state_dir); !created.ok()) {
    return fail(io_failure(created.error()));
  }
  // Held until the lifecycle has ended, so no component of the state
  // directory's path is replaced under a running Daemon unnoticed.
  auto held_dir = ipc::open_existing_private_dir(state_dir);
  if (!held_dir.ok()) return fail(io_failure(held_dir.error()));

  return run_daemon(state_dir);
}

int daemon_main(const std::vector<std::string>& words) {
  const Command command = parse_command_line(words);
  if (std::holds_alternative<VersionCommand>(command)) {
    std::printf("brackwen-runtime %s\n", build::kVersion);
    return 0;
  }
  if (std::holds_alternative<UsageError>(command)) {
    return report(daemon_failure(kUsage));
  }
  // The other two alternatives have returned above, so std::get cannot throw.
  const auto& serve = std::get<ServeCommand>(command);
  std::filesystem::path state_dir;
  // An empty path after --state-dir still counts as given: it does not fall back to the default,
  // and serve_daemon rejects it.
  if (serve.state_dir) {
    state_dir = *serve.state_dir;
  } else if (auto dir = ipc::daemon_state_dir()) {
    state_dir = *dir;
  } else {
    return report(daemon_failure(kNoStateDir));
  }
  auto served = serve_daemon(state_dir);
  if (!served.ok()) return report(served.error());
  return 0;
}

}  // namespace brackwen::daemon
