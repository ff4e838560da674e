// Private directories and files of the current user.
//
// Every directory and file that holds credentials or state is opened only
// through this interface. An opened PrivateDir holds a descriptor for every
// component of its path, and every later operation inside it goes through the
// held descriptor of the last component (openat, renameat, unlinkat), so a
// rename of a path component after the checks cannot redirect it.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/io_error.h"
#include "local-ipc/platform/unique_fd.h"

namespace brackwen::ipc {

// The identity the process runs as. `sid` is the effective uid in decimal, the
// form that names the Daemon's socket.
struct CurrentUser {
  uid_t uid = 0;
  std::string sid;
};

CurrentUser current_user();

// What the owner and mode check of an opened object accepts.
enum class OwnerMode {
  kDirectory,             // owner = user, no group/other bits, no ACL entries
  kProtectedObject,       // owner = user, no group/other bits (the Daemon's socket)
  kFile,                  // owner = user, no group/other bits, no ACL entries
  kFileOrAdministrators,  // as kFile, but root may own it too (database side files)
};

class PrivateDir {
 public:
  PrivateDir(PrivateDir&&) noexcept = default;
  PrivateDir& operator=(PrivateDir&&) noexcept = default;

  // Absolute path with "." and repeated separators removed.
  const std::string& path() const { return path_; }
  // O_PATH|O_DIRECTORY descriptor of the directory itself.
  int fd() const { return components_.back().get(); }
  // One descriptor per component below "/", in path order.
  const std::vector<UniqueFd>& components() const { return components_; }
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }
  const CurrentUser& user() const { return user_; }

 private:
  friend IoResult<PrivateDir> open_private_dir(const std::filesystem::path& path, bool create);
  PrivateDir() = default;

  std::string path_;
  std::vector<UniqueFd> components_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  CurrentUser user_;
};

// Checks an opened object against `mode`: the owner (else "unexpected local
// file or pipe owner"), no group or other permission bits and, except for
// kProtectedObject, no POSIX ACL entries beyond the mode (else "unsafe local
// IPC state or peer"). `fd` may be an O_PATH descriptor of a directory or, in
// kProtectedObject mode, of any object; a regular file needs a readable one.
IoResult<void> verify_owner_and_dacl(const CurrentUser& user, int fd, OwnerMode mode);

// True when `name` is non-empty, does not end with " " or ".", and holds no
// NUL, "/" or ":".
bool is_safe_file_name(std::string_view name);

// Walks an absolute path one component at a time with O_NOFOLLOW. A symlink,
// a non-directory, "..", an unsafe name, a parent writable by others (unless
// sticky) or owned by someone other than root or the user, or a last
// component that is not private or not on a local file system, gives
// "unsafe local IPC state or peer"; a last component owned by another user
// gives "unexpected local file or pipe owner". With `create`, missing
// components are created with mode 0700.
IoResult<PrivateDir> open_private_dir(const std::filesystem::path& path, bool create);
IoResult<PrivateDir> open_existing_private_dir(const std::filesystem::path& path);
IoResult<void> create_private_dir(const std::filesystem::path& path);

// The access an open below asks for.
inline constexpr int kOpenRead = O_RDONLY;
inline constexpr int kOpenReadWrite = O_RDWR;

// Opens the file named by the last component of `path` inside `dir`. `flags`
// is kOpenRead or kOpenReadWrite. With `create` the file must not exist and
// is created with mode 0600. The result must be a regular file with one link
// that passes the owner check of `mode`.
IoResult<UniqueFd> open_in_private_dir(const PrivateDir& dir, const std::filesystem::path& path,
                                       int flags, bool create, OwnerMode mode);
// Opens one entry (a single safe name) read-only to prove it is a private
// regular file with one link, before it is renamed.
IoResult<UniqueFd> open_private_entry_for_rename(const PrivateDir& dir, std::string_view name);

// Renames one entry to another single safe name in the same directory without
// replacing: an existing target fails with kAlreadyExists. Durable: the
// directory is synced after the rename.
IoResult<void> rename_in_private_dir(const PrivateDir& dir, std::string_view old_name,
                                     std::string_view new_name);
// As rename_in_private_dir, but moves over an existing target.
IoResult<void> replace_in_private_dir(const PrivateDir& dir, std::string_view old_name,
                                      std::string_view new_name);

// Makes the directory's entries (creations, renames, removals) durable.
IoResult<void> sync_private_dir(const PrivateDir& dir);

// Removes one entry (a single safe name), then syncs the directory. A
// missing entry gives kNotFound.
IoResult<void> remove_in_private_dir(const PrivateDir& dir, std::string_view name);

// Writes `bytes` to `name` inside `dir` so that a reader sees the old or the
// new file whole: a fresh private temporary file (O_EXCL, 0600), fsync, a
// rename over the target, fsync of the directory. The temporary file is
// removed through the held directory, and only while the rename has not
// happened; a failure of the final directory sync leaves the new content in
// place.
IoResult<void> write_private_file_atomic(const PrivateDir& dir, std::string_view name,
                                         std::string_view bytes);

struct AtomicWriteOptions {
  // Name of the temporary file (a single safe name); empty means
  // "<name>.<16 hex>.tmp".
  std::string temporary_name;
  // Asked once the temporary file is durable, just before the rename: false
  // stops the write, removes the temporary file and leaves the target as it
  // was.
  std::function<bool()> still_wanted;
};

// As above, with the options. True when the target now holds `bytes`, false
// when `still_wanted` stopped the write.
IoResult<bool> write_private_file_atomic(const PrivateDir& dir, std::string_view name,
                                         std::string_view bytes, const AtomicWriteOptions& options);

// Removes one private regular file (a single safe name, checked as the opens
// above check it) through the held directory. A missing file gives
// kNotFound.
// Flushes the directory itself (through its held descriptor), so that the
// renames and creations already made in it survive a crash.
IoResult<void> flush_private_dir(const PrivateDir& dir);

IoResult<void> remove_private_file(const PrivateDir& dir, std::string_view name);

enum class LockMode { kExclusive, kShared };

// Creates the lock file if missing (private, 0600) or opens it, then takes an
// exclusive flock: with `try_lock` a lock held elsewhere gives kWouldBlock,
// otherwise the call waits. The lock lives as long as the descriptor. flock,
// never fcntl record locks: those are per process, so they neither conflict
// within one process nor survive the close of any other descriptor of the
// same file.
IoResult<UniqueFd> open_lock_file(const PrivateDir& dir, const std::filesystem::path& lock_path,
                                  bool try_lock);

// Takes a whole-file flock on an open descriptor without waiting. A lock held
// elsewhere in a conflicting mode gives kWouldBlock.
IoResult<void> try_lock_file(int fd, LockMode mode);

// Convenience forms that open the parent of `path` as an existing private
// directory first. The parent must exist.
IoResult<UniqueFd> open_private_file_readonly(const std::filesystem::path& path, OwnerMode mode);
IoResult<UniqueFd> create_private_file(const std::filesystem::path& path);
IoResult<void> verify_private_file(const std::filesystem::path& path);
// Only "local.sqlite3-wal", "local.sqlite3-shm" and "local.sqlite3-journal";
// root may own them.
IoResult<void> verify_store_sidecar_file(const std::filesystem::path& path);

// Reads the rest of an open file, under the same size rules as below.
IoResult<std::string> read_open_file_limited(int fd, std::size_t limit);

// When the open file's content was last changed.
IoResult<std::chrono::system_clock::time_point> modified_time(int fd);

// Reads a private file whole. A file larger than `limit` (by its size, or by
// what a read returns if it grew) gives kInvalidData "file exceeds size
// limit". At most limit + 1 bytes are read.
IoResult<std::string> read_file_limited(const std::filesystem::path& path, std::size_t limit);
// The same for the file named by the last component of `path` inside an
// already opened directory.
IoResult<std::string> read_file_limited(const PrivateDir& dir, const std::filesystem::path& path,
                                        std::size_t limit);

}  // namespace brackwen::ipc
