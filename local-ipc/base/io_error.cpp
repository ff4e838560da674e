/*
 * Builds I/O errors from errno values or fixed messages and turns them into stable names and
 * readable text. Callers branch on the kind, while the original number is kept for the
 * description.
 */
#include "local-ipc/base/io_error.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>  // strerrordesc_np

namespace brackwen::ipc {

namespace {

IoKind kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
    // A path that runs through something other than a directory cannot exist, so it is treated
    // like a missing one.
    case ENOTDIR:
      return IoKind::kNotFound;
    case EACCES:
    case EPERM:
    // Too many symbolic links, or a link met by an open that forbids following it, counts as a
    // refusal and not as absence.
    case ELOOP:
      return IoKind::kPermissionDenied;
    case EEXIST:
    case ENOTEMPTY:
      return IoKind::kAlreadyExists;
    case EWOULDBLOCK:
      return IoKind::kWouldBlock;
    case EADDRINUSE:
      return IoKind::kAddrInUse;
    case ETIMEDOUT:
      return IoKind::kTimedOut;
    default:
      return IoKind::kOther;
  }
}

}  // namespace

// Equality compares the number too, so errors from ENOENT and ENOTDIR share a kind yet differ.
IoError IoError::from_errno(int err) { return IoError{kind_of_errno(err), err, {}}; }

IoError IoError::fixed(IoKind kind, std::string_view message) {
  return IoError{kind, 0, std::string(message)};
}

std::string_view io_kind_name(IoKind kind) {
  switch (kind) {
    case IoKind::kNotFound:
      return "not_found";
    case IoKind::kPermissionDenied:
      return "permission_denied";
    case IoKind::kAlreadyExists:
      return "already_exists";
    case IoKind::kWouldBlock:
      return "would_block";
    case IoKind::kAddrInUse:
      return "addr_in_use";
    case IoKind::kInvalidInput:
      return "invalid_input";
    case IoKind::kInvalidData:
      return "invalid_data";
    case IoKind::kTimedOut:
      return "timed_out";
    case IoKind::kInterrupted:
      return "interrupted";
    case IoKind::kOther:
      break;
  }
  // Reached by kOther, and by a value outside the enumeration.
  return "other";
}

std::string_view IoError::code() const { return io_kind_name(kind); }

std::string IoError::describe() const {
  if (!message.empty()) return message;
  // ENOENT gives "No such file or directory (os error 2)" on Linux. The description is null for a
  // number the C library does not know, hence the fallback text.
  if (os_error != 0)
    return fmt::format("{} (os error {})",
                       ::strerrordesc_np(os_error) ? ::strerrordesc_np(os_error) : "unknown error",
                       os_error);
  return std::string(code());
}

}  // namespace brackwen::ipc
