/*
 * Saves and clears the session file of one origin, and keeps a counter beside it that tells one
 * absence from a later one. A caller first takes a fingerprint; the save takes it again under the
 * lock and writes only if the two are equal. New contents go into a staging file that is written,
 * synced and then moved over the target name, and a staging file that is not moved is deleted by
 * its destructor. A clear takes the same lock and raises the counter before it removes the
 * session.
 */
#include "cli/login/session_store.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "local-ipc/platform/dir_entries.h"
#include "local-ipc/platform/fd_io.h"
#include "local-ipc/platform/process_id.h"
#include "local-ipc/platform/random_bytes.h"
#include "local-ipc/rfc3339.h"
#include "local-ipc/sha256.h"
#include "local-ipc/token.h"

namespace brackwen::cli {

namespace {

namespace chrono = std::chrono;
using ipc::IoError;
using ipc::IoKind;
using ipc::IoResult;

constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// Attempts made with the first seed before it is replaced from the system's
// random source.
constexpr std::size_t kAttemptsBeforeReseed = 3;

// Gives a companion path that shares the session file's stem. replace_extension adds the dot
// itself, so extensions are passed without one.
std::filesystem::path with_extension(const std::filesystem::path& session_path,
                                     const char* extension) {
  return std::filesystem::path(session_path).replace_extension(extension);
}

std::string file_name(const std::filesystem::path& path) { return path.filename().native(); }

// A cheap first seed; collisions make it come from the system random source
// instead.
std::uint64_t clock_seed() {
  // Mixing in the process and thread makes equal seeds unlikely when two callers start at the same
  // clock tick. A repeated seed costs only retries, because creation refuses a name that exists.
  return static_cast<std::uint64_t>(chrono::steady_clock::now().time_since_epoch().count()) ^
         (static_cast<std::uint64_t>(ipc::current_process_id()) << 32) ^
         std::hash<std::thread::id>{}(std::this_thread::get_id());
}

std::optional<std::uint64_t> system_seed() {
  std::uint64_t seed = 0;
  if (!ipc::fill_random(&seed, sizeof seed)) return std::nullopt;
  return seed;
}

// Shifting out the bytes one by one fixes the order whatever the machine's own is: 1 becomes the
// byte 01 followed by seven zero bytes.
std::string little_endian(std::uint64_t value) {
  std::string bytes(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}

}  // namespace

IoResult<std::string> write_session_json(const ipc::Session& session) {
  try {
    // The token needs the library's quoting and escaping. Joining the object as text keeps token
    // ahead of expires_at, whereas a default nlohmann::json object would sort its keys.
    return "{\"token\":" + nlohmann::json(session.token).dump() + ",\"expires_at\":\"" +
           ipc::format_rfc3339_nanos(session.expires_at) + "\"}";
  } catch (const nlohmann::json::exception&) {
    // dump() throws when a string is not valid UTF-8, and the exception is turned into an ordinary
    // error here.
    return fail(IoError::fixed(IoKind::kInvalidData, "session token is not UTF-8"));
  }
}

// Only the address of dir is kept, so the directory object must outlive the staging file and stay
// where it is.
StagingFile::StagingFile(const ipc::PrivateDir& dir, std::string name, ipc::UniqueFd fd)
    : dir_(&dir), name_(std::move(name)), fd_(std::move(fd)) {}

// Marks the source as persisted, so that its destructor does not delete the file that now belongs
// to the new object.
StagingFile::StagingFile(StagingFile&& other) noexcept
    : dir_(other.dir_),
      name_(std::move(other.name_)),
      fd_(std::move(other.fd_)),
      persisted_(std::exchange(other.persisted_, true)) {}

StagingFile::~StagingFile() {
  // A destructor has no way to report a failed removal, so the result is dropped on purpose.
  if (!persisted_ && dir_ != nullptr) (void)ipc::remove_entry_at(dir_->fd(), name_);
}

IoResult<void> StagingFile::write_and_sync(std::string_view bytes) {
  BRACKWEN_TRY(ipc::write_all(fd_.get(), bytes));
  return ipc::sync_file(fd_.get());
}

IoResult<void> StagingFile::persist(std::string_view target) {
  BRACKWEN_TRY(ipc::replace_in_private_dir(*dir_, name_, target));
  // Set only after the move has succeeded. From then on name_ no longer refers to this file, and
  // removing by that name could hit a newer file that has drawn it.
  persisted_ = true;
  return {};
}

IoResult<StagingFile> create_unique_temp_file(const ipc::PrivateDir& dir, std::string_view prefix,
                                              std::string_view suffix, std::size_t random_chars) {
  std::mt19937_64 generator(clock_seed());
  // Both bounds are inclusive, hence size() - 1: 62 characters give the indices 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kNameAlphabet.size() - 1);
  // Without random characters every attempt would build the same name, so a single one is made.
  const std::size_t attempts = random_chars == 0 ? 1 : kTempNameAttempts;
  for (std::size_t attempt = 0; attempt < attempts; ++attempt) {
    if (attempt == kAttemptsBeforeReseed) {
      // Processes that began with equal seeds would keep drawing the same names, and new random
      // bits part them. If the system source fails, the loop goes on with the current sequence.
      if (auto seed = system_seed()) generator.seed(*seed);
    }
    std::string name(prefix);
    for (std::size_t i = 0; i < random_chars; ++i) name += kNameAlphabet[pick(generator)];
    name += suffix;
    auto created =
        ipc::open_in_private_dir(dir, name, ipc::kOpenReadWrite, true, ipc::OwnerMode::kFile);
    if (created) return StagingFile(dir, std::move(name), std::move(created).value());
    // Only the kinds that mean the name is taken lead to another draw; other errors go back to the
    // caller at once.
    const IoKind kind = created.error().kind;
    if (kind != IoKind::kAlreadyExists && kind != IoKind::kAddrInUse) {
      return fail(std::move(created).error());
    }
  }
  return fail(IoError::fixed(IoKind::kAlreadyExists, "too many temporary files exist"));
}

IoResult<StagingFile> create_private_temp_file(const ipc::PrivateDir& dir) {
  return create_unique_temp_file(dir, ".tmp", "", 6);
}

IoResult<ipc::SessionFingerprint> session_file_fingerprint(
    const std::filesystem::path& session_path) {
  auto bytes = ipc::read_file_limited(session_path, ipc::kSessionFileLimit);
  // A fingerprint holds either a digest or a generation. While the file exists its bytes identify
  // the state, so the generation is left at 0 and the counter is not read.
  if (bytes) return ipc::SessionFingerprint{0, ipc::sha256(*bytes)};
  // Only a missing file counts as absence. Taking another read error for absence could let a save
  // replace a file that nobody was able to read.
  if (bytes.error().kind != IoKind::kNotFound) return fail(std::move(bytes).error());
  auto generation = ipc::read_session_generation(session_path);
  if (!generation) return fail(std::move(generation).error());
  return ipc::SessionFingerprint{*generation, std::nullopt};
}

IoResult<ipc::SessionFingerprint> snapshot_human_session(const std::filesystem::path& config_dir,
                                                         std::string_view api_origin) {
  auto dir = ipc::open_existing_private_dir(config_dir);
  if (!dir) {
    // This equals the fingerprint of a directory with neither a session nor a counter, so a first
    // save that has to create the directory still matches its snapshot.
    if (dir.error().kind == IoKind::kNotFound) return ipc::SessionFingerprint{};
    return fail(std::move(dir).error());
  }
  return session_file_fingerprint(ipc::session_file_path(config_dir, api_origin));
}

IoResult<bool> save_human_session(const std::filesystem::path& config_dir,
                                  std::string_view api_origin, const ipc::Session& session,
                                  const ipc::SessionFingerprint& snapshot, const Clock& clock) {
  auto dir = ipc::open_private_dir(config_dir, true);
  if (!dir) return fail(std::move(dir).error());
  const std::filesystem::path session_path = ipc::session_file_path(config_dir, api_origin);
  // The lock object lives until the function returns, so the comparison, the staging and the move
  // all happen under it.
  auto lock = ipc::open_lock_file(*dir, with_extension(session_path, "lock"), false);
  if (!lock) return fail(std::move(lock).error());

  // Taken afresh under the lock, because the caller's snapshot may date from long before.
  auto current = session_file_fingerprint(session_path);
  if (!current) return fail(std::move(current).error());
  if (!(*current == snapshot)) return false;

  auto staging = create_private_temp_file(*dir);
  if (!staging) return fail(std::move(staging).error());
  auto json = write_session_json(session);
  if (!json) return fail(std::move(json).error());
  BRACKWEN_TRY(staging->write_and_sync(*json + "\n"));
  // Checked after the write and the sync, right before the move, so a session that expires while
  // it is being written does not reach its final name. Returning here drops the staging file,
  // which deletes it.
  if (!ipc::session_is_live_human(session, clock)) {
    return fail(IoError::fixed(IoKind::kInvalidData, "invalid or expired Human session"));
  }
  BRACKWEN_TRY(staging->persist(file_name(session_path)));
  return true;
}

IoResult<void> clear_human_session(const std::filesystem::path& config_dir,
                                   std::string_view api_origin, std::string_view token) {
  // save_human_session refuses tokens of other kinds, so there is nothing to look for and neither
  // the directory nor the lock is touched.
  if (ipc::classify_token_kind(token) != ipc::TokenKind::kHuman) return {};
  auto dir = ipc::open_existing_private_dir(config_dir);
  if (!dir) {
    if (dir.error().kind == IoKind::kNotFound) return {};
    return fail(std::move(dir).error());
  }
  const std::filesystem::path session_path = ipc::session_file_path(config_dir, api_origin);
  auto lock = ipc::open_lock_file(*dir, with_extension(session_path, "lock"), false);
  if (!lock) return fail(std::move(lock).error());

  auto stored = ipc::read_session_file(session_path);
  if (!stored) {
    if (stored.error().kind == IoKind::kNotFound) return {};
    return fail(std::move(stored).error());
  }
  // A newer sign-in may have replaced the session this token came from. That session stays, and
  // the counter stays as it is.
  if (stored->token != token) return {};

  auto generation = ipc::read_session_generation(session_path);
  if (!generation) return fail(std::move(generation).error());
  // Adding 1 would wrap to 0, the value that stands for never cleared, and very old snapshots
  // would match again. The check precedes any write, so the session survives the failure.
  if (*generation == std::numeric_limits<std::uint64_t>::max()) {
    return fail(IoError::fixed(IoKind::kOther, "session generation exhausted"));
  }
  // The raised generation is durable before the session disappears, so an
  // "absent" snapshot taken before this clear never matches what follows.
  auto staging = create_private_temp_file(*dir);
  if (!staging) return fail(std::move(staging).error());
  BRACKWEN_TRY(staging->write_and_sync(little_endian(*generation + 1)));
  BRACKWEN_TRY(staging->persist(file_name(with_extension(session_path, "generation"))));

  auto removed = ipc::remove_in_private_dir(*dir, file_name(session_path));
  // A session that is already gone is the wanted outcome. After any other failure the counter
  // stays raised while the session remains; that does no harm to later comparisons, since an
  // existing file is compared by its digest.
  if (!removed && removed.error().kind != IoKind::kNotFound) return removed;
  return {};
}

}  // namespace brackwen::cli
