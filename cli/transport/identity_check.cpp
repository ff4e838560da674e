/*
 * Checks what a Daemon says about itself against the pid found at the other end of its socket. The
 * pid comparison runs first and has its own error, so an answer from the wrong process is not
 * judged on its other members, which share a second error.
 */
#include "cli/transport/identity_check.h"

#include <cstdint>
#include <limits>

#include "cli/output/whitespace.h"

namespace brackwen::cli {

namespace {

constexpr std::uint64_t kMaxPid = 2147483647;

// A member as the checks see it: missing members and non-objects read as null.
const Json& member(const Json& object, const char* name) {
  // Static, so the reference returned for a missing member stays valid after the call.
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto found = object.find(name);
  return found == object.end() ? kNull : *found;
}

}  // namespace

bool is_dotted_version(std::string_view text) {
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    std::uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Tested after each digit, so value is within 32 bits before the next multiplication and
      // cannot overflow 64.
      if (value > std::numeric_limits<std::uint32_t>::max()) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    // After a trailing dot, start equals text.size(), which substr() allows; the empty part is
    // then refused.
    start = dot + 1;
  }
  return parts == 3;
}

Result<void, CliError> check_daemon_identity(const Json& identity, ipc::ProcessId server_pid) {
  const Json& pid = member(identity, "pid");
  // Turns away 42.0, -42 and "42" before get() could convert them, and a negative server_pid
  // before the cast makes it huge.
  if (!pid.is_number_unsigned() || server_pid <= 0 ||
      pid.get<std::uint64_t>() != static_cast<std::uint64_t>(server_pid)) {
    return fail(new_cli_error(kExitForbidden, "untrusted_daemon_peer",
                              "The Daemon PID does not match the local IPC peer."));
  }
  const Json& protocol = member(identity, "protocol");
  const Json& instance = member(identity, "instance");
  const Json& version = member(identity, "version");
  const std::uint64_t pid_value = pid.get<std::uint64_t>();
  if (!protocol.is_number_unsigned() || protocol.get<std::uint64_t>() != 1 || pid_value < 1 ||
      pid_value > kMaxPid || !instance.is_string() ||
      trim_whitespace(instance.get_ref<const std::string&>()).empty() || !version.is_string() ||
      !is_dotted_version(version.get_ref<const std::string&>())) {
    return fail(daemon_incompatible_error());
  }
  return {};
}

}  // namespace brackwen::cli
