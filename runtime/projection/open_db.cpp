#include "runtime/projection/open_db.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>

#include "local-ipc/platform/private_dir.h"
#include "local-ipc/utf8.h"

namespace brackwen::projection {

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{2000};
// Read-write, no create, no symbolic link in the path: the flag word 0x1000002.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW;
static_assert(kOpenFlags == 0x1000002);

struct CompanionCheck {
  const char* name;
  ipc::IoResult<void> (*check)(const std::filesystem::path&);
};

constexpr CompanionCheck kCompanionChecks[] = {
    {"local.sqlite3", ipc::verify_private_file},
    {"local.sqlite3-wal", ipc::verify_store_sidecar_file},
    {"local.sqlite3-shm", ipc::verify_store_sidecar_file},
    {"local.sqlite3-journal", ipc::verify_store_sidecar_file},
};

Unexpected<OpenDbError> io_failure(ipc::IoError error) {
  return fail(OpenDbError{std::move(error)});
}
Unexpected<OpenDbError> db_failure(DbError error) { return fail(OpenDbError{std::move(error)}); }

// The batch's first row is journal_mode's answer: the mode actually in force.
int note_journal_mode(void* mode, int columns, char** values, char**) {
  auto* seen = static_cast<std::string*>(mode);
  if (seen->empty() && columns > 0 && values[0] != nullptr) *seen = values[0];
  return 0;
}

DbResult<Connection> open_and_configure(const std::string& path) {
  if (path.find('\0') != std::string::npos || !ipc::is_valid_utf8(path)) {
    return fail(DbError{DbErrorKind::kInvalidPath, SQLITE_CANTOPEN,
                        "database path is not valid UTF-8 text"});
  }
  auto connection = Connection::open(path, kOpenFlags);
  if (!connection) return connection;
  BRACKWEN_TRY(connection->set_busy_timeout(static_cast<int>(kBusyTimeout.count())));
  BRACKWEN_TRY(connection->execute_batch("PRAGMA temp_store=MEMORY"));
  // The unread total reads every cached Topic and conversation of a profile.
  // With SQLite's default 2 MB of pages a large profile no longer fits, and
  // each total then fetches hundreds of pages from the file again, one system
  // call each; the Daemon's one connection keeps up to 16 MiB instead.
  BRACKWEN_TRY(connection->execute_batch("PRAGMA cache_size=-16384"));
  // The planner otherwise reads some bound values (a page's LIMIT among
  // them) while it compiles, and a statement it compiled so expires whenever
  // such a value is bound anew: every page read would compile its kept
  // statement again. With the stable planner a kept statement stays
  // compiled; the answers are the same, only the plan no longer depends on
  // the values.
  if (int rc = sqlite3_db_config(connection->handle(), SQLITE_DBCONFIG_ENABLE_QPSG, 1, nullptr);
      rc != SQLITE_OK) {
    return fail(DbError{DbErrorKind::kSqlite, rc, sqlite3_errstr(rc)});
  }

  std::string mode;
  char* message = nullptr;
  int rc = sqlite3_exec(connection->handle(),
                        "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;",
                        note_journal_mode, &mode, &message);
  if (rc != SQLITE_OK) {
    DbError error{DbErrorKind::kSqlite, sqlite3_extended_errcode(connection->handle()),
                  message != nullptr ? message : sqlite3_errstr(rc)};
    sqlite3_free(message);
    return fail(std::move(error));
  }
  // SQLite answers with the old mode instead of failing when it cannot
  // enter WAL; the store relies on WAL, so that is a failure here.
  if (mode != "wal") {
    return fail(
        DbError{DbErrorKind::kSqlite, SQLITE_ERROR, "cannot enter the write-ahead journal mode"});
  }
  return connection;
}

}  // namespace

std::string OpenDbError::describe() const {
  if (const auto* io = std::get_if<ipc::IoError>(&cause)) return io->describe();
  return std::get<DbError>(cause).describe();
}

Result<Connection, OpenDbError> open_projection_db(const std::filesystem::path& state_dir) {
  for (const CompanionCheck& check : kCompanionChecks) {
    auto checked = check.check(state_dir / check.name);
    if (!checked && checked.error().kind != ipc::IoKind::kNotFound) {
      return io_failure(std::move(checked).error());
    }
  }

  const std::filesystem::path path = state_dir / kProjectionDbName;
  // Created here, private, so that SQLite never creates it with its own
  // permissions; the descriptor stays open until the connection is set up.
  ipc::UniqueFd created;
  auto file = ipc::create_private_file(path);
  if (file) {
    created = std::move(file).value();
  } else if (file.error().kind == ipc::IoKind::kAlreadyExists) {
    auto checked = ipc::verify_private_file(path);
    if (!checked) return io_failure(std::move(checked).error());
  } else {
    return io_failure(std::move(file).error());
  }

  auto connection = open_and_configure(path.string());
  created.reset();
  if (!connection) return db_failure(std::move(connection).error());
  return std::move(connection).value();
}

}  // namespace brackwen::projection
