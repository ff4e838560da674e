// The I/O error of the local IPC library and of the file and process code
// built on it: a kind that callers test, and either an operating-system error
// number or one of the library's fixed messages.
#pragma once

#include <string>
#include <string_view>

#include "local-ipc/base/result.h"

namespace brackwen::ipc {

enum class IoKind {
  kNotFound,
  kPermissionDenied,
  kAlreadyExists,
  kWouldBlock,
  kAddrInUse,
  kInvalidInput,
  kInvalidData,
  kTimedOut,
  kInterrupted,
  kOther,
};

// The library's fixed messages; callers compare them for equality.
inline constexpr std::string_view kUnsafeState = "unsafe local IPC state or peer";
inline constexpr std::string_view kUnexpectedOwner = "unexpected local file or pipe owner";
inline constexpr std::string_view kFileTooLarge = "file exceeds size limit";
inline constexpr std::string_view kInvalidGeneration = "invalid session generation";
inline constexpr std::string_view kJobLockPoisoned = "process job lock poisoned";

struct IoError {
  IoKind kind = IoKind::kOther;
  int os_error = 0;     // errno, when the error came from the system
  std::string message;  // fixed message, when the error is the library's own

  static IoError from_errno(int err);
  static IoError fixed(IoKind kind, std::string_view message);
  static IoError unsafe() { return fixed(IoKind::kPermissionDenied, kUnsafeState); }
  static IoError unexpected_owner() { return fixed(IoKind::kPermissionDenied, kUnexpectedOwner); }

  // Stable snake_case name of the kind ("not_found", "permission_denied", ...).
  std::string_view code() const;
  // One-line description for diagnostics: the fixed message, or the system's
  // text with its error number.
  std::string describe() const;

  bool operator==(const IoError&) const = default;
};

template <class T>
using IoResult = Result<T, IoError>;

std::string_view io_kind_name(IoKind kind);

}  // namespace brackwen::ipc
