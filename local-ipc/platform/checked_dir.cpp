/*
 * Opens directories and files through held descriptors and judges them by what fstat says about
 * the open object. open_checked_dir walks from "/" and keeps each step; the resulting CheckedDir
 * is then the base for opening, listing and removing entries by name. Device and inode pairs, not
 * paths, decide whether two objects are the same. Failed checks give the "unsafe" error, and
 * failed system calls mostly pass on errno.
 */
#include "local-ipc/platform/checked_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "local-ipc/base/may_block.h"
#include "local-ipc/platform/fs_trust.h"

namespace brackwen::ipc {

namespace {

// Reads errno, so it must run before any other call that could change it.
IoError last_error() { return IoError::from_errno(errno); }

}  // namespace

FileId file_id_of(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

IoResult<CheckedDir> open_checked_dir(const std::filesystem::path& path) {
  // c_str() would end at an embedded zero byte, and a different path from the given one would be
  // opened.
  if (path.native().find('\0') != std::string::npos) return fail(IoError::unsafe());
  auto names = split_walk_path(path.native());
  if (!names) return fail(std::move(names).error());
  const uid_t uid = ::geteuid();

  CheckedDir dir;
  UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(last_error());
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) return fail(last_error());
  // The root goes in before the loop because fd() takes the last component and needs a non-empty
  // list.
  dir.components_.push_back(std::move(root));

  for (const std::string& name : *names) {
    // `st` still describes the parent here and is overwritten below. For "/a/b" this tests "/" and
    // "a" but not "b".
    if (!is_trusted_parent(st, uid)) return fail(IoError::unsafe());
    // Opening relative to the held parent means that renaming an earlier component cannot redirect
    // the walk.
    UniqueFd fd(::openat(dir.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(last_error());
    if (::fstat(fd.get(), &st) != 0) return fail(last_error());
    // A symbolic link is opened itself (O_PATH|O_NOFOLLOW) and refused here.
    if (!S_ISDIR(st.st_mode)) return fail(IoError::unsafe());
    dir.components_.push_back(std::move(fd));
  }

  struct statfs fs {};
  if (::fstatfs(dir.fd(), &fs) != 0) return fail(last_error());
  if (!is_local_file_system(fs)) return fail(IoError::unsafe());
  // `st` now belongs to the last component, or to "/" when there were no names.
  dir.id_ = file_id_of(st);
  dir.path_.clear();
  for (const std::string& name : *names) dir.path_ += "/" + name;
  if (dir.path_.empty()) dir.path_ = "/";
  return dir;
}

IoResult<bool> handles_contain_dir(const CheckedDir& sought, const CheckedDir& searched) {
  return handles_contain_dir(sought.id(), searched.components());
}

// The components run from "/" to the directory itself, so a match means equal or an ancestor: "/a"
// is found in "/a/b", but not the other way round. The loop goes on after a match so that the
// remaining descriptors are checked too.
IoResult<bool> handles_contain_dir(FileId sought, const std::vector<UniqueFd>& searched) {
  bool found = false;
  for (const UniqueFd& fd : searched) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(last_error());
    if (!S_ISDIR(st.st_mode)) return fail(IoError::unsafe());
    if (file_id_of(st) == sought) found = true;
  }
  return found;
}

// Inode numbers can be reused once a file is gone, so the comparison relies on both descriptors
// being open.
IoResult<bool> same_file_identity(int first, int second) {
  struct stat a {};
  struct stat b {};
  if (::fstat(first, &a) != 0 || ::fstat(second, &b) != 0) return fail(last_error());
  for (const struct stat* st : {&a, &b}) {
    // Runs before the comparison, so two descriptors of one file with two links give an error, not
    // true.
    if (!S_ISREG(st->st_mode) || st->st_nlink != 1) return fail(IoError::unsafe());
  }
  return file_id_of(a) == file_id_of(b);
}

IoResult<UniqueFd> open_pinnable_file(const CheckedDir& dir, const std::string& name) {
  // The length 2 is needed because the set starts with a zero byte. Refusing "/" keeps the name a
  // direct entry of `dir`.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("\0/", 2)) != std::string::npos) {
    return fail(IoError::unsafe());
  }
  // The file can be swapped by whoever may write its directory.
  struct stat dir_stat {};
  // open_checked_dir does not test its last component as a parent, so that is done here.
  if (::fstat(dir.fd(), &dir_stat) != 0) return fail(last_error());
  if (!is_trusted_parent(dir_stat, ::geteuid())) return fail(IoError::unsafe());
  // O_NONBLOCK keeps a FIFO planted at the name from stalling the open.
  UniqueFd fd(
      ::openat(dir.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    // O_NOFOLLOW reports a symbolic link as ELOOP, and opening a socket gives ENXIO. Both mean a
    // wrong kind of entry, not a system failure.
    if (errno == ELOOP || errno == ENXIO) return fail(IoError::unsafe());
    return fail(last_error());
  }
  struct stat st {};
  // The open descriptor is examined, not the name, so the checks hold for the very file that is
  // returned.
  if (::fstat(fd.get(), &st) != 0) return fail(last_error());
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return fail(IoError::unsafe());
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return fail(IoError::unsafe());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(IoError::unsafe());
  return fd;
}

IoResult<std::string> descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buffer(4096, '\0');
  for (;;) {
    const ssize_t got = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (got < 0) return fail(last_error());
    // readlink cuts a long path without an error, so a completely filled buffer may be incomplete
    // and is doubled, from 4096 to 8192 and so on.
    if (static_cast<std::size_t>(got) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(got));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

IoResult<EntryKind> examine_entry(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT counts as absent; a refused permission, for example, stays an error.
    if (errno == ENOENT) return EntryKind::kAbsent;
    return fail(last_error());
  }
  if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
  if (S_ISREG(st.st_mode)) return EntryKind::kRegular;
  if (S_ISLNK(st.st_mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

IoResult<void> create_private_subdir(const PrivateDir& dir, std::string_view name) {
  if (!is_safe_file_name(name) || name == "..") return fail(IoError::unsafe());
  const std::string entry(name);
  // mkdirat fails on an existing entry, so a directory made by someone else is not taken over.
  // With umask 0277 it would create mode 0500, which the next call sets to 0700.
  if (::mkdirat(dir.fd(), entry.c_str(), 0700) != 0) return fail(last_error());
  // The umask may have narrowed the mode; the entry is ours in a private
  // directory, so the name still leads to it.
  if (::fchmodat(dir.fd(), entry.c_str(), 0700, 0) != 0) return fail(last_error());
  return {};
}

IoResult<void> remove_empty_subdir(const CheckedDir& dir, const std::string& name,
                                   FileId expected) {
  struct stat st {};
  // Without AT_SYMLINK_NOFOLLOW a link to the expected directory would pass the identity check.
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(last_error());
  if (!S_ISDIR(st.st_mode) || file_id_of(st) != expected) return fail(IoError::unsafe());
  if (::unlinkat(dir.fd(), name.c_str(), AT_REMOVEDIR) != 0) return fail(last_error());
  return {};
}

namespace {

IoResult<std::vector<std::string>> list_names(int dir_fd, std::size_t limit) {
  assert_may_block();
  // A CheckedDir holds an O_PATH descriptor, which cannot be read, so "." is opened again for
  // reading. The new descriptor also has its own read position.
  int readable = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (readable < 0) return fail(last_error());
  DIR* stream = ::fdopendir(readable);
  if (stream == nullptr) {
    // close may change errno. On this path the stream has not taken over the descriptor, so it is
    // closed by hand; later closedir does it.
    const int err = errno;
    ::close(readable);
    return fail(IoError::from_errno(err));
  }
  std::vector<std::string> names;
  IoResult<std::vector<std::string>> result = names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart. An error discards the names collected so far.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) {
      if (errno != 0) result = fail(last_error());
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
    // Reaching the limit is not an error, so a result of `limit` names may be incomplete.
    if (names.size() >= limit) break;
  }
  ::closedir(stream);
  if (!result.ok()) return result;
  return names;
}

}  // namespace

IoResult<std::vector<std::string>> list_dir_names(const CheckedDir& dir, std::size_t limit) {
  return list_names(dir.fd(), limit);
}

IoResult<std::vector<std::string>> list_dir_names(const PrivateDir& dir, std::size_t limit) {
  return list_names(dir.fd(), limit);
}

}  // namespace brackwen::ipc
