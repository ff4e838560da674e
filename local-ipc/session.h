// The reading side of the Human session files that the command-line program
// writes in the configuration directory, one set per API origin: the session
// itself, its lock file and its generation counter.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "local-ipc/base/io_error.h"
#include "local-ipc/base/result.h"
#include "local-ipc/clock.h"
#include "local-ipc/platform/unique_fd.h"

namespace brackwen::ipc {

// Largest session file the writer produces and the reader accepts.
inline constexpr std::size_t kSessionFileLimit = 8192;

// Holds a bearer token: never print it.
struct Session {
  std::string token;
  // In UTC. An expiry beyond what nanoseconds since 1970 can hold reads as
  // the farthest representable instant on that side.
  std::chrono::sys_time<std::chrono::nanoseconds> expires_at;
};

// Tells whether the saved session changed: the digest of the session file's
// bytes while it exists, else the generation counter that each sign-out
// raises.
struct SessionFingerprint {
  std::uint64_t generation = 0;
  std::optional<std::array<unsigned char, 32>> digest;

  bool operator==(const SessionFingerprint&) const = default;
};

struct SessionSnapshot {
  std::optional<Session> session;  // set only for a live Human session
  SessionFingerprint fingerprint;
};

// "session-" + sha256_hex(origin) + ".json" in the configuration directory.
std::filesystem::path session_file_path(const std::filesystem::path& config_dir,
                                        std::string_view origin);

// An object with the string members "token" and "expires_at" (RFC 3339, any
// offset; other members ignored) or a two-element array [token, expires_at].
// Errors have the code "invalid_json".
Result<Session, Error> read_session_json(std::string_view bytes);

// A malformed file gives kInvalidData with the JSON error's message.
IoResult<Session> read_session_file(const std::filesystem::path& session_path);

// The counter in the generation file beside `session_path`: 0 when the file
// is missing, "invalid session generation" unless it holds exactly 8 bytes.
IoResult<std::uint64_t> read_session_generation(const std::filesystem::path& session_path);

// A Human token that expires strictly after the clock's current instant.
bool session_is_live_human(const Session& session, const Clock& clock = SystemClock::instance());

// The live Human session, if any, and the fingerprint of the saved state. A
// missing configuration directory gives generation 0; a malformed session
// file gives kOther with the JSON error's message.
IoResult<SessionSnapshot> read_session_with_fingerprint(
    const std::filesystem::path& config_dir, std::string_view origin,
    const Clock& clock = SystemClock::instance());

// The session's lock file, locked exclusively without waiting: kWouldBlock
// while another descriptor holds it. The lock lasts as long as the result.
IoResult<UniqueFd> try_lock_session(const std::filesystem::path& config_dir,
                                    std::string_view origin);

}  // namespace brackwen::ipc
