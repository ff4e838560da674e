// The words the Daemon and brackwen-worker exchange across the process
// boundary: the worker's command words, the actions of `manage`, the exit
// statuses and what each means, and how much each side reads of the other.
// The Daemon builds command lines and reads statuses from these, the worker
// parses and answers with them; nothing else spells them.
//
// Adding a worker command: give it a word in `WorkerCommand` and
// `kWorkerCommandWords`, a row in the worker's command table
// (`worker/entry/worker_main.cpp`), and a caller on the Daemon that builds its
// line with `worker_command_word`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "local-ipc/base/enum_names.h"

namespace brackwen::ipc {

// ---- Command words ----
// `--version` stands alone; every other word follows the state directory.
enum class WorkerCommand : std::uint8_t {
  kVersion,  // brackwen-worker --version
  kRoster,   // <state-dir> roster [<api-origin> <owner-id>]
  kRun,      // <state-dir> run <api-origin> <connection-id>
  kSet,      // <state-dir> set <api-origin> <connection-id>
  kDetach,   // <state-dir> detach <api-origin> <connection-id>
  kManage,   // <state-dir> manage <api-origin> <owner-id>
};

// By the enum's value; matched byte for byte, case included.
inline constexpr std::array<std::string_view, 6> kWorkerCommandWords = {
    "--version", "roster", "run", "set", "detach", "manage"};

constexpr std::string_view worker_command_word(WorkerCommand command) {
  return kWorkerCommandWords[static_cast<std::size_t>(command)];
}

constexpr std::optional<WorkerCommand> worker_command_from_word(std::string_view word) {
  return enum_of_name<WorkerCommand>(kWorkerCommandWords, word);
}

// ---- Actions of `manage` ----
// The string member "action" of the request on standard input.
enum class ManageAction : std::uint8_t {
  kAdd,
  kAccess,
  kPrepare,
  kPause,
  kResume,
};

inline constexpr std::array<std::string_view, 5> kManageActionNames = {"add", "access", "prepare",
                                                                       "pause", "resume"};

constexpr std::string_view manage_action_name(ManageAction action) {
  return kManageActionNames[static_cast<std::size_t>(action)];
}

constexpr std::optional<ManageAction> manage_action_from_name(std::string_view name) {
  return enum_of_name<ManageAction>(kManageActionNames, name);
}

// ---- Exit statuses ----
// Every other status, and a death by signal, is a failure. `roster` and
// `detach` end only with success or failure (and `roster` with rejected for
// a filter it refuses); 3 and above come from `manage`, and 3 from `set`.
enum class WorkerExit : std::uint8_t {
  kSuccess = 0,
  kFailure = 1,   // the worker may have acted; `set` writes "settings_changed\n" for a lost race
  kRejected = 2,  // refused before acting; `manage` may write a refusal code as a JSON string
  kConnectionNotFound = 3,          // no such Agent
  kSessionChanged = 4,              // the Human's session changed
  kJcodeModelSettingsRequired = 5,  // jcode model settings required
  kInvalidJcodeEnvFile = 6,         // invalid jcode.env
  kSettingsChanged = 7,             // the settings changed meanwhile
};

inline constexpr std::uint8_t kLastWorkerExit =
    static_cast<std::uint8_t>(WorkerExit::kSettingsChanged);

constexpr int worker_exit_status(WorkerExit status) { return static_cast<int>(status); }

// The meaning of a status the Daemon read; none for one the worker never
// gives.
constexpr std::optional<WorkerExit> worker_exit_from_status(std::uint32_t status) {
  if (status > kLastWorkerExit) return std::nullopt;
  return static_cast<WorkerExit>(status);
}

// ---- Limits ----
// A `manage` or `set` request on standard input, at most.
inline constexpr std::size_t kWorkerRequestLimit = 16384;
// Standard output of a short command, at most; the roster is the largest
// answer and the worker caps it here too.
inline constexpr std::size_t kWorkerOutputLimit = 4'194'304;

// Each table reads back to its own enum value.
constexpr bool worker_protocol_tables_agree() {
  for (std::size_t i = 0; i < kWorkerCommandWords.size(); ++i) {
    if (worker_command_from_word(kWorkerCommandWords[i]) != static_cast<WorkerCommand>(i)) {
      return false;
    }
  }
  for (std::size_t i = 0; i < kManageActionNames.size(); ++i) {
    if (manage_action_from_name(kManageActionNames[i]) != static_cast<ManageAction>(i)) {
      return false;
    }
  }
  return true;
}
static_assert(worker_protocol_tables_agree());

}  // namespace brackwen::ipc
