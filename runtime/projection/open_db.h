// Opening local.sqlite3 in the Daemon's state directory, once at start.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "local-ipc/base/io_error.h"
#include "local-ipc/base/result.h"
#include "runtime/projection/sqlite.h"

namespace brackwen::projection {

inline constexpr char kProjectionDbName[] = "local.sqlite3";

// A failed file check or creation, or a database error.
struct OpenDbError {
  std::variant<ipc::IoError, DbError> cause;

  std::string describe() const;
};

// Checks that the database file and whichever of its companion files exist
// are private files of the current user, creates the database file as a new
// private file when it is missing, and opens it read-write without creating
// and without following symbolic links, with a busy timeout of 2 s, temporary
// storage in memory, the WAL journal, foreign keys on, synchronous FULL and
// the stable query planner (which kept statements need).
Result<Connection, OpenDbError> open_projection_db(const std::filesystem::path& state_dir);

}  // namespace brackwen::projection
