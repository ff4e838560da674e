// Directories and files held open while a caller relies on what it checked.
//
// A CheckedDir is reached from "/" one component at a time without following
// a symbolic link, and keeps a descriptor of every component. Linux does not
// stop a rename of a held directory, so a caller that relies on a path still
// naming the held directory compares identities again (FileId) instead of
// trusting the path.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/io_error.h"
#include "local-ipc/platform/private_dir.h"
#include "local-ipc/platform/unique_fd.h"

namespace brackwen::ipc {

// Which object a descriptor names: (st_dev, st_ino).
struct FileId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  bool operator==(const FileId&) const = default;
};

FileId file_id_of(const struct stat& st);
inline FileId file_id_of(const PrivateDir& dir) { return FileId{dir.device(), dir.inode()}; }

class CheckedDir {
 public:
  CheckedDir(CheckedDir&&) noexcept = default;
  CheckedDir& operator=(CheckedDir&&) noexcept = default;

  // Absolute path with "." and repeated separators removed ("/" for the root).
  const std::string& path() const { return path_; }
  // O_PATH|O_DIRECTORY descriptor of the directory itself.
  int fd() const { return components_.back().get(); }
  // "/" first, then one descriptor per name of the path.
  const std::vector<UniqueFd>& components() const { return components_; }
  FileId id() const { return id_; }

 private:
  friend IoResult<CheckedDir> open_checked_dir(const std::filesystem::path& path);
  CheckedDir() = default;

  std::string path_;
  std::vector<UniqueFd> components_;
  FileId id_;
};

// Opens an absolute path as described above. A missing component has the
// kind not found (the system's error); a symbolic link or non-directory on
// the way, "..", a directory above the last one that someone other than root
// or the user owns or that others may write (unless sticky), or a last
// component outside the local file systems gives "unsafe local IPC state or
// peer". Nothing is created and the last component's owner is not checked.
IoResult<CheckedDir> open_checked_dir(const std::filesystem::path& path);

// Whether one of the components of `searched` is the directory `sought`.
// Every component must still be a directory, else "unsafe local IPC state or
// peer".
IoResult<bool> handles_contain_dir(const CheckedDir& sought, const CheckedDir& searched);
// The same for any list of held directory descriptors (those of a
// PrivateDir, say).
IoResult<bool> handles_contain_dir(FileId sought, const std::vector<UniqueFd>& searched);

// Both descriptors must name regular files with exactly one link (else
// "unsafe local IPC state or peer"); gives whether they are the same file.
IoResult<bool> same_file_identity(int first, int second);

// Opens the entry `name` of `dir` read-only without following a link. It
// must be a regular file with one link, owned by root or the user and
// writable by nobody else, in a directory that only root or the user can
// rearrange (or a sticky one); otherwise "unsafe local IPC state or peer". A
// missing entry has the kind not found.
IoResult<UniqueFd> open_pinnable_file(const CheckedDir& dir, const std::string& name);

// The path the kernel holds for an open descriptor.
IoResult<std::string> descriptor_path(int fd);

// What a path names, looked at without following a link.
enum class EntryKind { kAbsent, kDirectory, kRegular, kSymlink, kOther };
IoResult<EntryKind> examine_entry(const std::filesystem::path& path);

// Creates the directory `name` (one safe name) inside `dir` with mode 0700;
// anything already there fails with the system's error.
IoResult<void> create_private_subdir(const PrivateDir& dir, std::string_view name);

// Removes the directory `name` inside `dir` if it is empty and still the
// directory `expected`.
IoResult<void> remove_empty_subdir(const CheckedDir& dir, const std::string& name, FileId expected);

// The names inside an opened directory, "." and ".." left out, at most
// `limit` of them (the listing stops there).
IoResult<std::vector<std::string>> list_dir_names(const CheckedDir& dir, std::size_t limit);
IoResult<std::vector<std::string>> list_dir_names(const PrivateDir& dir, std::size_t limit);

}  // namespace brackwen::ipc
