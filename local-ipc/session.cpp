/*
 * Turns the saved files of one origin's session into values a caller can act on. Files are read
 * under a size cap, then checked for shape, and every reader hands failures back as results.
 * Reading a snapshot opens the configuration directory once and reaches the files through that
 * handle, while the two readers that take a session path go by the path alone. A session file that
 * exists decides the fingerprint by its digest; the generation counter counts only when that file
 * is absent.
 */
#include "local-ipc/session.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "local-ipc/json_strict.h"
#include "local-ipc/platform/private_dir.h"
#include "local-ipc/rfc3339.h"
#include "local-ipc/sha256.h"
#include "local-ipc/token.h"

namespace brackwen::ipc {

namespace {

namespace chrono = std::chrono;
using Json = nlohmann::ordered_json;

constexpr std::size_t kGenerationSize = 8;
constexpr std::string_view kInvalidJson = "invalid_json";

Error session_error(std::string message) {
  return Error{std::string(kInvalidJson), std::move(message)};
}

// The string checks come first because nlohmann's get and get_ref throw on a value of another
// type. An expiry written as a JSON number is therefore an error, not a count of seconds.
Result<Session, Error> session_from(const Json& token, const Json& expires_at) {
  if (!token.is_string()) return fail(session_error("session token is not a string"));
  if (!expires_at.is_string()) return fail(session_error("session expires_at is not a string"));
  const auto expiry = parse_rfc3339_nanos(expires_at.get_ref<const std::string&>());
  if (!expiry) return fail(session_error("session expires_at is not an RFC 3339 date-time"));
  return Session{token.get<std::string>(), *expiry};
}

// Works on a copy of the path; replace_extension supplies the dot, so "session-ab.json" with
// "lock" gives "session-ab.lock".
std::filesystem::path sibling(const std::filesystem::path& session_path, const char* extension) {
  return std::filesystem::path(session_path).replace_extension(extension);
}

// Runs from the last byte down, so the first byte ends up lowest: 01 02 goes 0x02, then 0x0201.
// The cast stops bytes from 0x80 up being sign-extended over the higher bits.
std::uint64_t little_endian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i > 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i - 1]);
  }
  return value;
}

IoResult<std::uint64_t> generation_from(IoResult<std::string> bytes) {
  if (!bytes) {
    if (bytes.error().kind == IoKind::kNotFound) return std::uint64_t{0};
    return fail(std::move(bytes).error());
  }
  // A file that exists but is empty ends here as an error, unlike a missing one, which counts as
  // 0.
  if (bytes->size() != kGenerationSize) {
    return fail(IoError::fixed(IoKind::kInvalidData, kInvalidGeneration));
  }
  return little_endian(*bytes);
}

IoResult<Session> session_from_file(IoResult<std::string> bytes) {
  if (!bytes) return fail(std::move(bytes).error());
  auto session = read_session_json(*bytes);
  if (!session) return fail(IoError::fixed(IoKind::kInvalidData, session.error().message));
  return std::move(session).value();
}

}  // namespace

std::filesystem::path session_file_path(const std::filesystem::path& config_dir,
                                        std::string_view origin) {
  return config_dir / ("session-" + sha256_hex(origin) + ".json");
}

Result<Session, Error> read_session_json(std::string_view bytes) {
  auto parsed = parse_json_strict(bytes);
  if (!parsed) return fail(std::move(parsed).error());
  const Json& value = *parsed;
  if (value.is_array()) {
    if (value.size() != 2) return fail(session_error("session array must have two elements"));
    return session_from(value[0], value[1]);
  }
  if (!value.is_object()) return fail(session_error("session is not a JSON object"));
  const auto token = value.find("token");
  if (token == value.end()) return fail(session_error("session has no token"));
  const auto expires_at = value.find("expires_at");
  if (expires_at == value.end()) return fail(session_error("session has no expires_at"));
  return session_from(*token, *expires_at);
}

IoResult<Session> read_session_file(const std::filesystem::path& session_path) {
  return session_from_file(read_file_limited(session_path, kSessionFileLimit));
}

IoResult<std::uint64_t> read_session_generation(const std::filesystem::path& session_path) {
  return generation_from(read_file_limited(sibling(session_path, "generation"), kGenerationSize));
}

bool session_is_live_human(const Session& session, const Clock& clock) {
  return classify_token_kind(session.token) == TokenKind::kHuman &&
         session.expires_at > clock.now_utc();
}

IoResult<SessionSnapshot> read_session_with_fingerprint(const std::filesystem::path& config_dir,
                                                        std::string_view origin,
                                                        const Clock& clock) {
  auto dir = open_existing_private_dir(config_dir);
  if (!dir) {
    if (dir.error().kind == IoKind::kNotFound) return SessionSnapshot{};
    return fail(std::move(dir).error());
  }
  // Both files are read through the held directory, so they come from the
  // directory that passed the checks.
  const std::filesystem::path session_path = session_file_path(config_dir, origin);
  // The digest and the session are both made from this one read, so a file replaced meanwhile
  // cannot pair one session with another's fingerprint.
  auto bytes = read_file_limited(*dir, session_path, kSessionFileLimit);
  if (!bytes) {
    if (bytes.error().kind != IoKind::kNotFound) return fail(std::move(bytes).error());
    auto generation = generation_from(
        read_file_limited(*dir, sibling(session_path, "generation"), kGenerationSize));
    if (!generation) return fail(std::move(generation).error());
    return SessionSnapshot{std::nullopt, SessionFingerprint{*generation, std::nullopt}};
  }
  // A malformed file fails the whole read, so the caller cannot take it for a signed-out state.
  auto session = read_session_json(*bytes);
  if (!session) return fail(IoError::fixed(IoKind::kOther, session.error().message));
  // The generation stays 0 here whatever the counter file holds, so equal bytes give equal
  // fingerprints.
  SessionSnapshot snapshot{std::nullopt, SessionFingerprint{0, sha256(*bytes)}};
  if (session_is_live_human(*session, clock)) snapshot.session = std::move(session).value();
  return snapshot;
}

IoResult<UniqueFd> try_lock_session(const std::filesystem::path& config_dir,
                                    std::string_view origin) {
  // A missing directory is an error here, whereas the snapshot read above treats it as no session.
  auto dir = open_existing_private_dir(config_dir);
  if (!dir) return fail(std::move(dir).error());
  return open_lock_file(*dir, sibling(session_file_path(config_dir, origin), "lock"), true);
}

}  // namespace brackwen::ipc
