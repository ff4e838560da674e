/*
 * Opens a path read-only and checks its type on the open descriptor, so the file checked is the
 * file returned.
 */
#include "local-ipc/platform/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace brackwen::ipc {

namespace {

constexpr std::string_view kNotOrdinary = "not an ordinary disk file";

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

IoResult<RegularFile> open_regular_file(std::string_view path) {
  // An embedded NUL would end the name early at c_str() and open a different file.
  if (path.empty() || (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) ||
      path.find('\0') != std::string_view::npos) {
    return fail(IoError::fixed(IoKind::kInvalidInput, kNotOrdinary));
  }
  const std::string name(path);
  RegularFile file;
  // O_NONBLOCK keeps a FIFO without a writer from hanging the open before fstat can refuse it.
  file.fd.reset(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.fd) return fail(IoError::from_errno(errno));
  struct stat info {};
  if (::fstat(file.fd.get(), &info) != 0) return fail(IoError::from_errno(errno));
  if (!S_ISREG(info.st_mode)) return fail(IoError::fixed(IoKind::kInvalidInput, kNotOrdinary));
  file.size = static_cast<std::int64_t>(info.st_size);
  return file;
}

}  // namespace brackwen::ipc
