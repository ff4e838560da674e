// What a `run` knows about the one Agent it serves, loaded once and read by
// every later step; it holds the Agent's worker lock for the whole run.
#pragma once

#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "local-ipc/base/io_error.h"
#include "local-ipc/base/result.h"
#include "worker/registry/lock_file.h"
#include "worker/registry/managed_entries.h"
#include "worker/registry/state_root.h"

namespace brackwen::worker {

// Why a run stopped. `text` is the one line after "Worker stopped: ". Where
// it is the bare "invalid data", `refused` names what was invalid (which
// record or answer, and why) and `step` the function that refused it and
// the callers that added themselves, for the diagnostic line written before
// the stop line. All three are made only of kinds, fixed words and function
// names, never of a value read from a file or a credential.
struct RunError {
  RunError() = default;
  RunError(std::string message) : text(std::move(message)) {}
  RunError(std::string_view message) : text(message) {}
  RunError(const char* message) : text(message) {}

  std::string text;
  std::string refused;
  std::string step;

  bool operator==(const RunError&) const = default;
  // Compares the stop text alone.
  template <class Text>
  requires std::is_convertible_v<const Text&, std::string_view>
  friend bool operator==(const RunError& error, const Text& text) {
    return error.text == std::string_view(text);
  }
};

// The stop text, followed by the diagnostic when there is one.
std::ostream& operator<<(std::ostream& out, const RunError& error);

template <class T>
using RunResult = Result<T, RunError>;

inline constexpr std::string_view kIncompleteEnrollment = "incomplete rehearsal enrollment";
inline constexpr std::string_view kInvalidEnrollment = "invalid rehearsal enrollment";
inline constexpr std::string_view kUnsupportedHarness =
    "unsupported Worker harness or workspace access";
inline constexpr std::string_view kBoundedHistory =
    "bounded conversation history is not supported by this Worker";
inline constexpr std::string_view kInvalidOrigin = "invalid Worker API origin";
inline constexpr std::string_view kInvalidData = "invalid data";

// An "invalid data" stop: `refused` says what was invalid, `step` where
// (empty when the caller names it).
RunError invalid_data(std::string_view refused, std::string_view step = {});

// `error` with `step` added as the caller of the step it failed at ("inner
// in outer"), when it is an invalid-data stop.
RunError at_step(RunError error, std::string_view step);

// The diagnostic line that goes before the stop line, with its line end;
// empty when the error has none.
std::string invalid_data_line(const RunError& error);

struct RunContext {
  std::string root_path;  // canonical
  StateRoot root;
  std::string credential;
  std::string checkout_path;
  std::string binding;  // the journal binding, 64 hex digits
  std::string api_origin;
  std::string connection_id;
  ManagedEntry entry;
  Settings settings;  // the entry's effective settings
  LockHandle worker_lock;
};

struct RunIdentifiers {
  std::string sender;
  std::string connection_id;
  std::string topic;
  std::string agent_id;
  std::string checkout_path;
};

// The text of an I/O error as a run reports it: the library's fixed message,
// else the name of its kind.
RunError io_error_text(const ipc::IoError& error);
RunError io_kind_text(IoKind kind);

// SHA-256 of the value's compact text with object members in ascending byte
// order, as 64 lower-case hex digits.
std::string json_digest(const StateJson& value);

struct RegistryEntry {
  ManagedEntry entry;
  std::string token;
};

// The registry's entry and credential for the origin and connection; no
// servable entry is "invalid data".
RunResult<RegistryEntry> load_registry_entry(const std::string& root_path, std::string_view origin,
                                             std::string_view connection_id);

// Opens the root, loads the Agent's entry and credential, takes its worker
// lock (one try: a second run for the Agent fails at once) and loads again
// under the lock; the two loads must agree.
RunResult<RunContext> load_local_enrollment(const std::string& root_path, std::string_view origin,
                                            std::string_view connection_id);

// The checks a served entry must pass before the service is asked.
RunResult<void> check_entry_for_run(const RunContext& context);

std::optional<RunIdentifiers> check_enrollment_ids(std::string_view sender,
                                                   std::string_view connection_id,
                                                   std::string_view topic,
                                                   std::string_view agent_id,
                                                   std::string_view checkout_path);

}  // namespace brackwen::worker
