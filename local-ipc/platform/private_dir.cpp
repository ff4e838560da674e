/*
 * Opens, creates, renames, locks and reads a user's private files through directory descriptors
 * that were checked on the way down from the root. open_private_dir does that walk and yields a
 * PrivateDir; file opens inside it meet in open_entry, which looks the name up relative to the
 * held descriptor and then checks the object it actually got. The forms that take only a path walk
 * to its parent first, through open_in_parent. Atomic writes fill a temporary entry, rename it
 * over the target and sync the directory. Failures come back as IoResult errors.
 */
#include "local-ipc/platform/private_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>  // renameat2
#include <limits>
#include <utility>

#include "local-ipc/base/may_block.h"
#include "local-ipc/platform/fd_io.h"
#include "local-ipc/platform/fs_trust.h"
#include "local-ipc/platform/random_bytes.h"

namespace brackwen::ipc {

namespace {

constexpr std::array<std::string_view, 3> kStoreSidecarNames = {
    "local.sqlite3-wal", "local.sqlite3-shm", "local.sqlite3-journal"};

// Both kinds matter: the access list can admit others to the object itself, and a directory's
// default list is handed on to entries created in it later.
constexpr std::array<const char*, 2> kAclAttributes = {"system.posix_acl_access",
                                                       "system.posix_acl_default"};

// Call it directly after the failing call, because a later library call may overwrite errno.
IoError last_error() { return IoError::from_errno(errno); }

// The names of an absolute path; unsafe names are refused and at least one
// name must stay.
IoResult<std::vector<std::string>> split_absolute_path(const std::filesystem::path& path) {
  auto names = split_walk_path(path.native());
  if (!names) return names;
  // The root alone has no names below it, so "/" can never become a PrivateDir.
  if (names->empty()) return fail(IoError::unsafe());
  for (const std::string& name : *names) {
    if (!is_safe_file_name(name)) return fail(IoError::unsafe());
  }
  return names;
}

// Asks only for the size of each attribute, with a null buffer: a size of zero or more means the
// list exists, and that alone is refused whatever it contains. ENODATA (no such list) and ENOTSUP
// (a file system without them) count as having none; other errors are passed on.
IoResult<void> check_no_acl(int fd, bool is_directory) {
  UniqueFd readable;
  int target = fd;
  for (const char* attribute : kAclAttributes) {
    ssize_t size = ::fgetxattr(target, attribute, nullptr, 0);
    if (size < 0 && errno == EBADF && !readable && is_directory) {
      // Extended attributes cannot be read through an O_PATH descriptor; "."
      // through it reaches the same directory, with no path to swap.
      readable.reset(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!readable) return fail(last_error());
      // The next attribute in the loop is read through this descriptor too, so the reopening
      // happens at most once.
      target = readable.get();
      size = ::fgetxattr(target, attribute, nullptr, 0);
    }
    if (size >= 0) return fail(IoError::unsafe());
    if (errno != ENODATA && errno != ENOTSUP) return fail(last_error());
  }
  return {};
}

IoResult<void> sync_directory(const PrivateDir& dir);

// Common gate for opening a file entry. Only the access mode is taken from `flags`; other bits a
// caller passes, such as O_TRUNC, are dropped. The checks run on the opened descriptor and not on
// the name, so they describe the very file that is returned.
IoResult<UniqueFd> open_entry(const PrivateDir& dir, const std::string& name, int flags,
                              bool create, OwnerMode mode) {
  // O_NONBLOCK keeps a FIFO planted at the name from stalling the open; it is
  // cleared once the entry is known to be a regular file.
  int open_flags = (flags & O_ACCMODE) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // With O_EXCL an existing entry, even a symlink, fails with EEXIST, so a successful create is
  // always a new file.
  if (create) open_flags |= O_CREAT | O_EXCL;
  UniqueFd fd(::openat(dir.fd(), name.c_str(), open_flags, 0600));
  if (!fd) {
    const int err = errno;
    // A symlink, a directory or a socket at a file's name is never followed
    // or treated as missing.
    if (err == ELOOP || err == EISDIR || err == ENXIO) return fail(IoError::unsafe());
    return fail(IoError::from_errno(err));
  }
  // The umask may have taken away the user's own bits; set the mode we mean.
  if (create && ::fchmod(fd.get(), 0600) != 0) return fail(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_error());
  // A link count above one means the same file can be reached under another name, possibly outside
  // this directory; a count of zero means it has been unlinked since the open.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(IoError::unsafe());
  BRACKWEN_TRY(verify_owner_and_dacl(dir.user(), fd.get(), mode));
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return fail(last_error());
  }
  return fd;
}

// Checks the size twice: before reading, to refuse a large file without loading it, and
// afterwards, because the file may grow in between.
IoResult<std::string> read_limited(int fd, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_error());
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return fail(IoError::fixed(IoKind::kInvalidData, kFileTooLarge));
  }
  // One byte beyond the limit is enough to notice growth: with a limit of 100 the loop stops at
  // 101 bytes, and 101 is refused below. At the largest size_t the addition would wrap to 0, so
  // the limit itself is used.
  const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 8192> buffer;
  while (bytes.size() < cap) {
    const std::size_t want = std::min(buffer.size(), cap - bytes.size());
    const ssize_t got = ::read(fd, buffer.data(), want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (got == 0) break;
    bytes.append(buffer.data(), static_cast<std::size_t>(got));
  }
  if (bytes.size() > limit) return fail(IoError::fixed(IoKind::kInvalidData, kFileTooLarge));
  return bytes;
}

IoResult<std::string> random_suffix() {
  std::array<unsigned char, 8> random{};
  if (!fill_random(random.data(), random.size())) return fail(last_error());
  std::string hex;
  // Two digits per byte keep leading zeros, so 5 becomes "05" and eight bytes always give 16
  // characters.
  for (unsigned char byte : random) hex += fmt::format("{:02x}", byte);
  return hex;
}

// The last component of `path` when it is a usable entry name.
IoResult<std::string> entry_name(const std::filesystem::path& path) {
  // The directory part of `path` is ignored. A path ending in a separator has an empty filename
  // and is refused below.
  std::string name = path.filename().native();
  if (!is_safe_file_name(name)) return fail(IoError::unsafe());
  return name;
}

IoResult<UniqueFd> open_in_parent(const std::filesystem::path& path, int flags, bool create,
                                  OwnerMode mode) {
  // A bare name such as "x" has no parent to walk to and is refused instead of being resolved
  // against the working directory.
  if (!path.has_filename() || !path.has_parent_path()) return fail(IoError::unsafe());
  auto dir = open_existing_private_dir(path.parent_path());
  if (!dir) return fail(std::move(dir).error());
  // The directory descriptors close when this returns; the file's own descriptor stays valid
  // without them.
  return open_in_private_dir(*dir, path, flags, create, mode);
}

IoResult<void> rename_entry(const PrivateDir& dir, std::string_view old_name,
                            std::string_view new_name, unsigned int rename_flags) {
  if (!is_safe_file_name(old_name) || !is_safe_file_name(new_name)) {
    return fail(IoError::unsafe());
  }
  const std::string from(old_name);
  const std::string to(new_name);
  // Held across the rename: what moves is the file that passed the checks.
  auto entry = open_private_entry_for_rename(dir, from);
  if (!entry) return fail(std::move(entry).error());
  if (::renameat2(dir.fd(), from.c_str(), dir.fd(), to.c_str(), rename_flags) != 0) {
    return fail(last_error());
  }
  // A failed sync is reported although the rename has already happened, so an error from here does
  // not prove that the old name is still there.
  return sync_directory(dir);
}

IoResult<void> sync_directory(const PrivateDir& dir) { return sync_private_dir(dir); }

}  // namespace

IoResult<void> sync_private_dir(const PrivateDir& dir) {
  assert_may_block();
  // fsync does not work on the O_PATH descriptor that PrivateDir holds, so the same directory is
  // opened again for reading through ".".
  UniqueFd readable(::openat(dir.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable) return fail(last_error());
  if (::fsync(readable.get()) != 0) return fail(last_error());
  return {};
}

// Does not open the entry first, unlike remove_private_file, so its type and owner are not looked
// at; a symlink is removed as the link itself. With flags 0, unlinkat refuses directories.
IoResult<void> remove_in_private_dir(const PrivateDir& dir, std::string_view name) {
  if (!is_safe_file_name(name)) return fail(IoError::unsafe());
  if (::unlinkat(dir.fd(), std::string(name).c_str(), 0) != 0) return fail(last_error());
  return sync_private_dir(dir);
}

CurrentUser current_user() {
  // The effective uid, not the real one, is what newly created files are owned by, so it is the
  // one to compare owners with.
  const uid_t uid = ::geteuid();
  return CurrentUser{uid, std::to_string(uid)};
}

IoResult<void> verify_owner_and_dacl(const CurrentUser& user, int fd, OwnerMode mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_error());
  const bool owner_ok =
      st.st_uid == user.uid || (mode == OwnerMode::kFileOrAdministrators && st.st_uid == 0);
  if (!owner_ok) return fail(IoError::unexpected_owner());
  // Mode 0640 leaves 040 under this mask and is refused, while 0600 and 0700 leave 0 and pass.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return fail(IoError::unsafe());
  // Has to return before the ACL check, which could not read attributes through an O_PATH
  // descriptor of a socket.
  if (mode == OwnerMode::kProtectedObject) return {};
  return check_no_acl(fd, S_ISDIR(st.st_mode));
}

bool is_safe_file_name(std::string_view name) {
  // Refusing a trailing dot also rules out "." and "..", so a name that passes cannot lead to the
  // directory itself or its parent.
  if (name.empty() || name.back() == ' ' || name.back() == '.') return false;
  // The explicit length 3 keeps the leading NUL in the set; built from the plain literal, the view
  // would end at that NUL and be empty.
  return name.find_first_of(std::string_view("\0/:", 3)) == std::string_view::npos;
}

IoResult<PrivateDir> open_private_dir(const std::filesystem::path& path, bool create) {
  auto names = split_absolute_path(path);
  if (!names) return fail(std::move(names).error());

  PrivateDir dir;
  dir.user_ = current_user();
  const uid_t uid = dir.user_.uid;

  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(last_error());
  struct stat parent_stat {};
  if (::fstat(root.get(), &parent_stat) != 0) return fail(last_error());
  int parent = root.get();

  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    const bool last = i + 1 == names->size();
    // The parent is judged before anything is looked up in it: for "/home/u/state" that means "/",
    // then "home", then "u". The last component gets the stricter check further down.
    if (!is_trusted_parent(parent_stat, uid)) return fail(IoError::unsafe());

    // O_PATH|O_NOFOLLOW opens a symlink itself, so it is seen and refused
    // below rather than followed or reported as missing.
    constexpr int kComponentFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::openat(parent, name.c_str(), kComponentFlags));
    bool created = false;
    if (!fd) {
      if (!create || errno != ENOENT) return fail(last_error());
      if (::mkdirat(parent, name.c_str(), 0700) == 0) {
        // Stays false when another process made the directory first, so the mode of a directory
        // this call did not create is never changed.
        created = true;
      } else if (errno != EEXIST) {  // EEXIST: a concurrent creator won
        return fail(last_error());
      }
      // Opened by name after either outcome, so the type and privacy checks below apply to
      // whatever directory is there now.
      fd.reset(::openat(parent, name.c_str(), kComponentFlags));
      if (!fd) return fail(last_error());
    }

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(last_error());
    if (!S_ISDIR(st.st_mode)) return fail(IoError::unsafe());
    if (created && (st.st_mode & 07777) != 0700) {
      // The umask may have narrowed the mode below what the user needs. The
      // parent is trusted and the entry is ours, so the name still leads to
      // the held directory; its mode is checked again through the descriptor.
      if (::fchmodat(parent, name.c_str(), 0700, 0) != 0) return fail(last_error());
      if (::fstat(fd.get(), &st) != 0) return fail(last_error());
    }

    if (last) {
      // Taken from the held descriptor's stat, so the pair identifies the directory that later
      // operations really use.
      dir.device_ = st.st_dev;
      dir.inode_ = st.st_ino;
      BRACKWEN_TRY(verify_owner_and_dacl(dir.user_, fd.get(), OwnerMode::kDirectory));
      struct statfs fs {};
      if (::fstatfs(fd.get(), &fs) != 0) return fail(last_error());
      if (!is_local_file_system(fs)) return fail(IoError::unsafe());
    }

    parent_stat = st;
    // The number stays valid after the move on the next line, because components_ then owns the
    // descriptor and keeps it open.
    parent = fd.get();
    dir.components_.push_back(std::move(fd));
  }

  dir.path_.clear();
  for (const std::string& name : *names) dir.path_ += "/" + name;
  return dir;
}

IoResult<PrivateDir> open_existing_private_dir(const std::filesystem::path& path) {
  return open_private_dir(path, false);
}

IoResult<void> create_private_dir(const std::filesystem::path& path) {
  auto dir = open_private_dir(path, true);
  if (!dir) return fail(std::move(dir).error());
  return {};
}

IoResult<UniqueFd> open_in_private_dir(const PrivateDir& dir, const std::filesystem::path& path,
                                       int flags, bool create, OwnerMode mode) {
  auto name = entry_name(path);
  if (!name) return fail(std::move(name).error());
  return open_entry(dir, *name, flags, create, mode);
}

IoResult<UniqueFd> open_private_entry_for_rename(const PrivateDir& dir, std::string_view name) {
  if (!is_safe_file_name(name)) return fail(IoError::unsafe());
  return open_entry(dir, std::string(name), O_RDONLY, false, OwnerMode::kFile);
}

IoResult<void> rename_in_private_dir(const PrivateDir& dir, std::string_view old_name,
                                     std::string_view new_name) {
  // The kernel tests for an existing target and renames in one step, so no file can appear at the
  // new name between a check and the move.
  return rename_entry(dir, old_name, new_name, RENAME_NOREPLACE);
}

IoResult<void> replace_in_private_dir(const PrivateDir& dir, std::string_view old_name,
                                      std::string_view new_name) {
  // Only the entry being moved is opened and checked; whatever file stood at the new name is
  // replaced without being looked at.
  return rename_entry(dir, old_name, new_name, 0);
}

IoResult<void> write_private_file_atomic(const PrivateDir& dir, std::string_view name,
                                         std::string_view bytes) {
  auto written = write_private_file_atomic(dir, name, bytes, AtomicWriteOptions{});
  if (!written) return fail(std::move(written).error());
  return {};
}

// Nothing touches the target before the rename, so an earlier error or a refusal by `still_wanted`
// leaves it as it was.
IoResult<bool> write_private_file_atomic(const PrivateDir& dir, std::string_view name,
                                         std::string_view bytes,
                                         const AtomicWriteOptions& options) {
  assert_may_block();
  if (!is_safe_file_name(name)) return fail(IoError::unsafe());
  const std::string target(name);
  std::string temporary = options.temporary_name;
  if (temporary.empty()) {
    auto suffix = random_suffix();
    if (!suffix) return fail(std::move(suffix).error());
    // For "state.json" this gives "state.json.", 16 hex digits and ".tmp", in the same directory,
    // so the rename never crosses file systems.
    temporary = target + "." + *suffix + ".tmp";
  }
  // Were the two names equal, the new content would be written directly under the target's name,
  // where readers could see it half finished.
  if (!is_safe_file_name(temporary) || temporary == target) return fail(IoError::unsafe());

  auto file = open_entry(dir, temporary, O_RDWR, true, OwnerMode::kFile);
  // Returns before the cleanup below, so a file that already had the temporary name is not
  // removed.
  if (!file) return fail(std::move(file).error());
  // Until the rename the temporary name is ours; after it, the name may
  // already belong to another writer's file, so it is never removed then.
  auto moved = [&]() -> IoResult<bool> {
    BRACKWEN_TRY(write_all(file->get(), bytes));
    // The content must be on disk before the rename; otherwise a crash could leave the target's
    // name on a file with missing data.
    if (::fsync(file->get()) != 0) return fail(last_error());
    if (options.still_wanted && !options.still_wanted()) return false;
    if (::renameat(dir.fd(), temporary.c_str(), dir.fd(), target.c_str()) != 0) {
      return fail(last_error());
    }
    return true;
  }();
  if (!moved || !*moved) {
    ::unlinkat(dir.fd(), temporary.c_str(), 0);
    return moved;
  }
  BRACKWEN_TRY(sync_directory(dir));
  return true;
}

IoResult<void> remove_private_file(const PrivateDir& dir, std::string_view name) {
  if (!is_safe_file_name(name)) return fail(IoError::unsafe());
  const std::string entry(name);
  // Held until the function returns, this open proves that the name leads to a private regular
  // file. The directory is not synced here; flush_private_dir does that.
  auto file = open_entry(dir, entry, O_RDONLY, false, OwnerMode::kFile);
  if (!file) return fail(std::move(file).error());
  if (::unlinkat(dir.fd(), entry.c_str(), 0) != 0) return fail(last_error());
  return {};
}

IoResult<UniqueFd> open_lock_file(const PrivateDir& dir, const std::filesystem::path& lock_path,
                                  bool try_lock) {
  assert_may_block();
  // Creation is tried first and a plain open follows only if the name exists, so of several
  // starters one creates the file and the others open it. A symlink at the name fails the first
  // open with EEXIST and the second with ELOOP, which is refused.
  auto file = open_in_private_dir(dir, lock_path, O_RDWR, true, OwnerMode::kFile);
  if (!file && file.error().kind == IoKind::kAlreadyExists) {
    file = open_in_private_dir(dir, lock_path, O_RDWR, false, OwnerMode::kFile);
  }
  if (!file) return file;
  const int operation = LOCK_EX | (try_lock ? LOCK_NB : 0);
  while (::flock(file->get(), operation) != 0) {
    if (errno == EINTR) continue;
    // Returning here closes the descriptor, so a caller that did not get the lock holds nothing.
    return fail(last_error());
  }
  return file;
}

// Borrows `fd` and leaves it open. A descriptor that already holds a lock in the other mode is
// converted, and flock does not do that atomically: the old lock may be lost even when the new one
// is refused.
IoResult<void> try_lock_file(int fd, LockMode mode) {
  assert_may_block();
  const int operation = (mode == LockMode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  while (::flock(fd, operation) != 0) {
    if (errno == EINTR) continue;
    return fail(last_error());
  }
  return {};
}

IoResult<UniqueFd> open_private_file_readonly(const std::filesystem::path& path, OwnerMode mode) {
  return open_in_parent(path, O_RDONLY, false, mode);
}

IoResult<UniqueFd> create_private_file(const std::filesystem::path& path) {
  return open_in_parent(path, O_RDWR, true, OwnerMode::kFile);
}

IoResult<void> verify_private_file(const std::filesystem::path& path) {
  auto file = open_private_file_readonly(path, OwnerMode::kFile);
  if (!file) return fail(std::move(file).error());
  return {};
}

IoResult<void> verify_store_sidecar_file(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  // The name is compared exactly before any disk access, so the allowance for root as owner is
  // limited to these three files.
  if (std::find(kStoreSidecarNames.begin(), kStoreSidecarNames.end(), name) ==
      kStoreSidecarNames.end()) {
    return fail(IoError::unsafe());
  }
  auto file = open_private_file_readonly(path, OwnerMode::kFileOrAdministrators);
  if (!file) return fail(std::move(file).error());
  return {};
}

// Reading starts at the current offset, but the first size check uses the whole file's size, so a
// file above the limit is refused even if little of it is left to read.
IoResult<std::string> read_open_file_limited(int fd, std::size_t limit) {
  assert_may_block();
  return read_limited(fd, limit);
}

IoResult<std::chrono::system_clock::time_point> modified_time(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_error());
  const auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  // The clock's tick may be coarser than a nanosecond, so the conversion must be explicit; it cuts
  // off any finer part.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

IoResult<std::string> read_file_limited(const std::filesystem::path& path, std::size_t limit) {
  // Before the open: a read that finds no file is still a trip to the disk.
  assert_may_block();
  auto file = open_private_file_readonly(path, OwnerMode::kFile);
  if (!file) return fail(std::move(file).error());
  return read_limited(file->get(), limit);
}

IoResult<std::string> read_file_limited(const PrivateDir& dir, const std::filesystem::path& path,
                                        std::size_t limit) {
  assert_may_block();
  // Uses the directory the caller already holds, so the path is not walked again and only its last
  // component matters.
  auto file = open_in_private_dir(dir, path, O_RDONLY, false, OwnerMode::kFile);
  if (!file) return fail(std::move(file).error());
  return read_limited(file->get(), limit);
}

IoResult<void> flush_private_dir(const PrivateDir& dir) { return sync_directory(dir); }

}  // namespace brackwen::ipc
