/*
 * Answers questions about files from stat and access calls. A failed call and a wrong file type
 * give the same empty or false result, so callers cannot tell them apart.
 */
#include "local-ipc/platform/file_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brackwen::ipc {

std::optional<FileId> directory_id(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return file_id_of(st);
}

std::optional<std::uint64_t> regular_file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool may_execute_path(const std::filesystem::path& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

bool may_execute_open_file(int fd) {
  // The empty name with AT_EMPTY_PATH makes the check apply to fd itself.
  return ::faccessat(fd, "", X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0;
}

}  // namespace brackwen::ipc
