/*
 * Wraps the system calls that act on one name relative to an open directory descriptor. A failed
 * call becomes an IoError built from errno, and the functions that open an entry return a
 * close-on-exec descriptor.
 */
#include "local-ipc/platform/dir_entries.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brackwen::ipc {

IoResult<EntryKind> examine_entry_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Absence is an answer here, not an error; other failures are passed on.
    if (errno == ENOENT) return EntryKind::kAbsent;
    return fail(IoError::from_errno(errno));
  }
  if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
  if (S_ISREG(st.st_mode)) return EntryKind::kRegular;
  // AT_SYMLINK_NOFOLLOW makes fstatat describe the link itself, so even a dangling link counts as
  // present.
  if (S_ISLNK(st.st_mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

IoResult<void> move_entry_no_replace(int from_dir_fd, const std::string& from_name, int to_dir_fd,
                                     const std::string& to_name) {
  // The kernel checks and renames in one step, so nobody can create to_name in between.
  if (::renameat2(from_dir_fd, from_name.c_str(), to_dir_fd, to_name.c_str(), RENAME_NOREPLACE) !=
      0) {
    return fail(IoError::from_errno(errno));
  }
  return {};
}

IoResult<void> remove_entry_at(int dir_fd, const std::string& name) {
  // With flags 0 a directory is refused, not removed.
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0) return fail(IoError::from_errno(errno));
  return {};
}

IoResult<UniqueFd> create_executable_entry(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       S_IRWXU));
  if (!fd) return fail(IoError::from_errno(errno));
  // The umask may have narrowed the mode.
  if (::fchmod(fd.get(), S_IRWXU) != 0) return fail(IoError::from_errno(errno));
  return fd;
}

IoResult<UniqueFd> open_entry_read_only(int dir_fd, const std::string& name) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(IoError::from_errno(errno));
  return fd;
}

}  // namespace brackwen::ipc
