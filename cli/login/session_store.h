// The writing side of the Human session files (the reading side is
// local-ipc/session.h, shared with the Daemon). tolve is the only writer:
// sign-in saves a session with a compare-and-save against the state it saw
// when it began, and a confirmed sign-out clears it and raises the
// generation counter, so that "no session" before and after can be told
// apart. Both serialise on the session's lock file, which the Daemon also
// takes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "local-ipc/base/io_error.h"
#include "local-ipc/clock.h"
#include "local-ipc/platform/private_dir.h"
#include "local-ipc/platform/unique_fd.h"
#include "local-ipc/session.h"

namespace brackwen::cli {

// Attempts at a fresh temporary name before giving up.
inline constexpr std::size_t kTempNameAttempts = 65536;

// The fingerprint of the session file for `api_origin`, taken without the
// lock. A missing configuration directory is "absent" at generation 0.
ipc::IoResult<ipc::SessionFingerprint> snapshot_human_session(
    const std::filesystem::path& config_dir, std::string_view api_origin);

// The fingerprint of one session file: the digest of its bytes (at most
// 8192), else the generation beside it.
ipc::IoResult<ipc::SessionFingerprint> session_file_fingerprint(
    const std::filesystem::path& session_path);

// Writes `session` only while the file still has the fingerprint
// `snapshot`: true when written, false when the file changed meanwhile
// (nothing written). A session that is not a live Human session fails with
// kInvalidData "invalid or expired Human session".
ipc::IoResult<bool> save_human_session(const std::filesystem::path& config_dir,
                                       std::string_view api_origin, const ipc::Session& session,
                                       const ipc::SessionFingerprint& snapshot,
                                       const Clock& clock = SystemClock::instance());

// Removes the saved session and raises the generation, only when the file
// holds exactly `token`; anything else (another token, an Agent token, no
// file, no directory) succeeds without change.
ipc::IoResult<void> clear_human_session(const std::filesystem::path& config_dir,
                                        std::string_view api_origin, std::string_view token);

// The session file's bytes without the final line feed:
// {"token":…,"expires_at":"…Z"}.
ipc::IoResult<std::string> write_session_json(const ipc::Session& session);

// A new private file with a random name in an opened directory; dropped
// without being persisted, it is deleted.
class StagingFile {
 public:
  StagingFile(const ipc::PrivateDir& dir, std::string name, ipc::UniqueFd fd);
  StagingFile(StagingFile&&) noexcept;
  StagingFile& operator=(StagingFile&&) = delete;
  ~StagingFile();

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

  // Writes all of `bytes`, then flushes the file to the disk.
  ipc::IoResult<void> write_and_sync(std::string_view bytes);
  // Moves the file over `target` (a name in the same directory) and syncs
  // the directory. On failure the file stays staged (and is deleted when
  // dropped).
  ipc::IoResult<void> persist(std::string_view target);

 private:
  const ipc::PrivateDir* dir_;
  std::string name_;
  ipc::UniqueFd fd_;
  bool persisted_ = false;
};

// `prefix`, `random_chars` of A-Z, a-z, 0-9, `suffix`, created with O_EXCL
// and mode 0600. A name that exists is drawn again, up to kTempNameAttempts
// times; the names are reseeded from the system's random source before the
// fourth attempt.
ipc::IoResult<StagingFile> create_unique_temp_file(const ipc::PrivateDir& dir,
                                                   std::string_view prefix, std::string_view suffix,
                                                   std::size_t random_chars);
// ".tmp" and 6 random characters.
ipc::IoResult<StagingFile> create_private_temp_file(const ipc::PrivateDir& dir);

}  // namespace brackwen::cli
