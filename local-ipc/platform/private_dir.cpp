// Stand-in for the private-directory layer: only the calls the Daemon socket
// needs (current_user, open_private_dir, open_existing_private_dir). It walks
// the path with O_NOFOLLOW and checks parents and the last component, but does
// not look at POSIX ACL entries.
#include "local-ipc/platform/private_dir.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

namespace brackwen::ipc {

namespace {

constexpr int kDirOpenFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr unsigned long kZfsSuperMagic = 0x2fc12fc1;

bool is_local_file_system(unsigned long magic) {
  constexpr std::array<unsigned long, 7> kAllowed = {
      EXT4_SUPER_MAGIC,      XFS_SUPER_MAGIC, BTRFS_SUPER_MAGIC, TMPFS_MAGIC,
      OVERLAYFS_SUPER_MAGIC, kZfsSuperMagic,  F2FS_SUPER_MAGIC};
  for (unsigned long allowed : kAllowed) {
    if (magic == allowed) return true;
  }
  return false;
}

IoResult<struct stat> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(IoError::from_errno(errno));
  return st;
}

// A parent may be owned by root or the user and must not be writable by
// others unless it is sticky.
IoResult<void> check_parent(const struct stat& st, uid_t uid) {
  if (st.st_uid != 0 && st.st_uid != uid) return fail(IoError::unsafe());
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return fail(IoError::unsafe());
  }
  return {};
}

IoResult<void> check_last(int fd, const struct stat& st, uid_t uid) {
  if (st.st_uid != uid) return fail(IoError::unexpected_owner());
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return fail(IoError::unsafe());
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return fail(IoError::from_errno(errno));
  if (!is_local_file_system(static_cast<unsigned long>(fs.f_type))) {
    return fail(IoError::unsafe());
  }
  return {};
}

// Opens one directory entry below `parent`, refusing anything but a real
// directory; a symlink is unsafe, never missing.
IoResult<UniqueFd> open_component(int parent, const std::string& name, bool create) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    if (err != ENOENT || !create) return fail(IoError::from_errno(err));
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(IoError::from_errno(errno));
    }
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(IoError::from_errno(errno));
    }
  }
  if (!S_ISDIR(st.st_mode)) return fail(IoError::unsafe());
  UniqueFd fd(::openat(parent, name.c_str(), kDirOpenFlags));
  if (!fd) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) return fail(IoError::unsafe());
    return fail(IoError::from_errno(err));
  }
  return fd;
}

}  // namespace

CurrentUser current_user() {
  uid_t uid = ::geteuid();
  return CurrentUser{uid, std::to_string(uid)};
}

IoResult<PrivateDir> open_private_dir(const std::filesystem::path& path, bool create) {
  if (!path.is_absolute()) return fail(IoError::unsafe());
  PrivateDir dir;
  dir.user_ = current_user();

  UniqueFd root(::open("/", kDirOpenFlags));
  if (!root) return fail(IoError::from_errno(errno));
  int parent = root.get();
  std::string normal;
  for (const auto& part : path.relative_path()) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == ".." || !is_safe_file_name(name)) return fail(IoError::unsafe());
    auto parent_stat = stat_fd(parent);
    if (!parent_stat) return fail(std::move(parent_stat).error());
    BRACKWEN_TRY(check_parent(*parent_stat, dir.user_.uid));
    auto fd = open_component(parent, name, create);
    if (!fd) return fail(std::move(fd).error());
    parent = fd->get();
    dir.components_.push_back(std::move(*fd));
    normal += "/" + name;
  }
  if (dir.components_.empty()) return fail(IoError::unsafe());

  auto last = stat_fd(dir.fd());
  if (!last) return fail(std::move(last).error());
  BRACKWEN_TRY(check_last(dir.fd(), *last, dir.user_.uid));
  dir.path_ = normal;
  dir.device_ = last->st_dev;
  dir.inode_ = last->st_ino;
  return dir;
}

IoResult<PrivateDir> open_existing_private_dir(const std::filesystem::path& path) {
  return open_private_dir(path, false);
}

bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name.back() == ' ' || name.back() == '.') return false;
  return name.find_first_of(std::string_view("\0/:", 3)) == std::string_view::npos;
}

}  // namespace brackwen::ipc
