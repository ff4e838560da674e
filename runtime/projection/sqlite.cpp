#include "runtime/projection/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cerrno>
#include <functional>
#include <map>

#include "local-ipc/event_loop_thread.h"

// Debian's own SQLite is older than the cache needs (STRICT tables, the JSON
// functions, NOFOLLOW); only the bundled amalgamation may be linked.
static_assert(SQLITE_VERSION_NUMBER >= 3051003, "SQLite 3.51.3 or later is required");

namespace brackwen::projection {

namespace {

// Where a connection keeps its fault observer: every failure of a
// connection is made from its handle alone (error_of), so the observer
// travels with the handle and goes with it when the handle closes.
constexpr char kFaultObserverKey[] = "brackwen.fault_observer";

void tell_fault(sqlite3* db, int code) {
  if (db == nullptr) return;
  const std::optional<DbFault> fault = db_fault_of(code, sqlite3_system_errno(db));
  if (!fault) return;
  auto* observer = static_cast<DbFaultObserver*>(sqlite3_get_clientdata(db, kFaultObserverKey));
  if (observer != nullptr) (*observer)(*fault);
}

DbError error_of(sqlite3* db, int rc) {
  DbError error;
  error.kind = DbErrorKind::kSqlite;
  // The connection's message belongs to its last failure; use the generic
  // text when there is no handle or it reports no failure.
  if (db != nullptr && sqlite3_errcode(db) != SQLITE_OK) {
    error.code = sqlite3_extended_errcode(db);
    error.message = sqlite3_errmsg(db);
  } else {
    error.code = rc;
    error.message = sqlite3_errstr(rc);
  }
  tell_fault(db, error.code);
  return error;
}

DbError column_type_error(int index) {
  return {DbErrorKind::kColumnType, 0, fmt::format("invalid column type at index {}", index)};
}

}  // namespace

// A statement kept on its connection. While a Statement uses it, `in_use`
// is set; `stmt` is null once it was finalized.
struct KeptSlot {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
  std::uint64_t last_use = 0;
};

// The kept statements of one connection, by their text. Touched only by the
// holder of the connection.
class KeptStatements {
 public:
  // Enough for every text the store runs; a text beyond that replaces the
  // one unused the longest.
  static constexpr std::size_t kMaxKept = 64;

  KeptStatements() = default;
  KeptStatements(const KeptStatements&) = delete;
  KeptStatements& operator=(const KeptStatements&) = delete;
  ~KeptStatements() { finalize_all(); }

  // The idle slot of `sql`, marked in use; null when there is none.
  std::shared_ptr<KeptSlot> take(std::string_view sql) {
    auto found = slots_.find(sql);
    if (found == slots_.end()) return nullptr;
    if (found->second->stmt == nullptr) {
      slots_.erase(found);  // finalized after a failure
      return nullptr;
    }
    if (found->second->in_use) return nullptr;
    found->second->in_use = true;
    found->second->last_use = ++uses_;
    return found->second;
  }

  bool holds(std::string_view sql) const { return slots_.find(sql) != slots_.end(); }

  // Keeps `stmt` under `sql`, marked in use; null when nothing can make room.
  std::shared_ptr<KeptSlot> keep(std::string_view sql, sqlite3_stmt* stmt) {
    if (slots_.size() >= kMaxKept && !evict_one()) return nullptr;
    auto slot = std::make_shared<KeptSlot>(KeptSlot{stmt, true, ++uses_});
    slots_.emplace(std::string(sql), slot);
    return slot;
  }

  // A slot still in use is finalized by its Statement when that ends.
  void finalize_all() {
    for (auto& [sql, slot] : slots_) {
      if (slot->in_use) {
        slot->last_use = kOrphaned;
      } else {
        sqlite3_finalize(std::exchange(slot->stmt, nullptr));
      }
    }
    slots_.clear();
  }

  // Marks a slot whose cache is gone: its Statement finalizes it.
  static constexpr std::uint64_t kOrphaned = ~std::uint64_t{0};

 private:
  bool evict_one() {
    auto oldest = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->second->in_use) continue;
      if (oldest == slots_.end() || it->second->last_use < oldest->second->last_use) oldest = it;
    }
    if (oldest == slots_.end()) return false;
    sqlite3_finalize(std::exchange(oldest->second->stmt, nullptr));
    slots_.erase(oldest);
    return true;
  }

  std::map<std::string, std::shared_ptr<KeptSlot>, std::less<>> slots_;
  std::uint64_t uses_ = 0;
};

std::string DbError::describe() const {
  switch (kind) {
    case DbErrorKind::kSqlite:
      return fmt::format("database error {}: {}", code, message);
    default:
      return message;
  }
}

std::optional<DbFault> db_fault_of(int code, int system_errno) {
  switch (code & 0xFF) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return DbFault::kDamaged;
    case SQLITE_FULL:
      return DbFault::kFull;
    case SQLITE_IOERR:
      // A write that the disk refused for room shows as an I/O error of its
      // own kind when it was not the database file that grew (the shared
      // memory file, a sync).
      if (system_errno == ENOSPC || system_errno == EDQUOT) return DbFault::kFull;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

bool use_connections_from_one_thread_at_a_time() {
  return sqlite3_config(SQLITE_CONFIG_MULTITHREAD) == SQLITE_OK;
}

// ---- Connection ----------------------------------------------------------

DbResult<Connection> Connection::open(const std::string& path, int flags) {
  ipc::assert_may_block();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError error = error_of(db, rc);
    sqlite3_close_v2(db);
    return fail(std::move(error));
  }
  // Extended codes make busy and constraint failures tell themselves apart.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection() = default;

Connection::Connection(sqlite3* db) : db_(db), kept_(std::make_unique<KeptStatements>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), kept_(std::move(other.kept_)) {}

Connection::~Connection() { close(); }

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

void Connection::close() {
  if (kept_) kept_->finalize_all();
  kept_.reset();
  if (db_ != nullptr) {
    // v2 defers the close until statements still alive are finalized; ours
    // are all scoped and the kept ones are gone, so this closes at once.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

DbResult<Statement> Connection::prepare(std::string_view sql) const {
  ipc::assert_may_block();
  if (db_ == nullptr)
    return fail(DbError{DbErrorKind::kSqlite, SQLITE_MISUSE, "connection closed"});
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return fail(error_of(db_, rc));
  }
  Statement statement(db_, stmt);
  if (stmt == nullptr) {
    return fail(DbError{DbErrorKind::kSqlite, SQLITE_MISUSE, "empty statement"});
  }
  // Trailing white space is fine; a second statement is not.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      return fail(DbError{DbErrorKind::kSqlite, SQLITE_MISUSE, "multiple statements"});
    }
  }
  return statement;
}

DbResult<Statement> Connection::prepare_kept(std::string_view sql) const {
  ipc::assert_may_block();
  if (db_ == nullptr || !kept_) return prepare(sql);
  if (auto slot = kept_->take(sql)) {
    sqlite3_stmt* stmt = slot->stmt;
    return Statement(db_, stmt, std::move(slot));
  }
  const bool nested = kept_->holds(sql);
  auto statement = prepare(sql);
  if (!statement || nested) return statement;
  auto slot = kept_->keep(sql, statement->stmt_);
  if (!slot) return statement;
  statement->kept_ = std::move(slot);
  return statement;
}

DbResult<void> Connection::execute_batch(const std::string& sql) const {
  ipc::assert_may_block();
  if (db_ == nullptr)
    return fail(DbError{DbErrorKind::kSqlite, SQLITE_MISUSE, "connection closed"});
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    DbError error;
    error.code = sqlite3_extended_errcode(db_);
    error.message = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    tell_fault(db_, error.code);
    return fail(std::move(error));
  }
  return {};
}

DbResult<void> Connection::set_busy_timeout(int milliseconds) const {
  int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) return fail(error_of(db_, rc));
  return {};
}

void Connection::watch_faults(DbFaultObserver observer) {
  if (db_ == nullptr) return;
  auto* kept = new DbFaultObserver(std::move(observer));
  const int rc = sqlite3_set_clientdata(
      db_, kFaultObserverKey, kept, [](void* held) { delete static_cast<DbFaultObserver*>(held); });
  // SQLite frees the value itself when it cannot keep it.
  (void)rc;
}

bool Connection::in_transaction() const {
  return db_ != nullptr && sqlite3_get_autocommit(db_) == 0;
}

std::string Connection::file_name() const {
  if (db_ == nullptr) return {};
  const char* name = sqlite3_db_filename(db_, "main");
  return name != nullptr ? name : "";
}

// ---- Statement -----------------------------------------------------------

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<KeptSlot> kept)
    : db_(db), stmt_(stmt), kept_(std::move(kept)) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (!kept_) {
    sqlite3_finalize(stmt_);
    return;
  }
  KeptSlot& slot = *kept_;
  // Reset ends the statement's read of the database; a failed statement, or
  // one whose connection let go of it, is not used again.
  const bool usable =
      sqlite3_reset(stmt_) == SQLITE_OK && !failed_ && slot.last_use != KeptStatements::kOrphaned;
  if (usable) {
    sqlite3_clear_bindings(stmt_);
    slot.in_use = false;
    return;
  }
  sqlite3_finalize(stmt_);
  slot.stmt = nullptr;
  slot.in_use = false;
}

DbError Statement::last_error(int rc) {
  failed_ = true;
  return error_of(db_, rc);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

DbResult<void> Statement::bind(int index, const Param& value) {
  int rc = SQLITE_OK;
  // A null data pointer would bind NULL; empty texts and blobs need a real one.
  const char* data = value.bytes().data() != nullptr ? value.bytes().data() : "";
  switch (value.type()) {
    case Param::Type::kNull:
      rc = sqlite3_bind_null(stmt_, index);
      break;
    case Param::Type::kInteger:
      rc = sqlite3_bind_int64(stmt_, index, value.integer());
      break;
    case Param::Type::kText:
      rc = sqlite3_bind_text64(stmt_, index, data, value.bytes().size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
      break;
    case Param::Type::kBlob:
      rc = sqlite3_bind_blob64(stmt_, index, data, value.bytes().size(), SQLITE_TRANSIENT);
      break;
  }
  if (rc != SQLITE_OK) return fail(last_error(rc));
  return {};
}

DbResult<void> Statement::bind_all(Params values) {
  int count = parameter_count();
  int bound = 0;
  for (const Param& value : values) {
    if (bound == count) break;
    BRACKWEN_TRY(bind(bound + 1, value));
    ++bound;
  }
  if (bound != count || values.size() != static_cast<std::size_t>(count)) {
    return fail(DbError{
        DbErrorKind::kParameterCount, 0,
        fmt::format("wrong number of parameters: {} given, {} expected", values.size(), count)});
  }
  return {};
}

DbResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(last_error(rc));
}

DbResult<void> Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return fail(last_error(rc));
  return {};
}

DbResult<std::string> Statement::column_text(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return fail(column_type_error(index));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  return std::string(text != nullptr ? text : "", static_cast<std::size_t>(size));
}

DbResult<std::string> Statement::column_blob(int index) const {
  auto bytes = column_blob_view(index);
  if (!bytes) return fail(std::move(bytes).error());
  return std::string(*bytes);
}

DbResult<std::string_view> Statement::column_blob_view(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_BLOB) return fail(column_type_error(index));
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) return std::string_view();
  return std::string_view(data, static_cast<std::size_t>(size));
}

DbResult<std::int64_t> Statement::column_integer(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return fail(column_type_error(index));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

DbResult<double> Statement::column_real(int index) const {
  if (sqlite3_column_type(stmt_, index) != SQLITE_FLOAT) return fail(column_type_error(index));
  return sqlite3_column_double(stmt_, index);
}

DbResult<bool> Statement::column_bool(int index) const {
  auto value = column_integer(index);
  if (!value) return fail(std::move(value).error());
  return *value != 0;
}

bool Statement::column_is_null(int index) const {
  return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

// ---- Transaction ---------------------------------------------------------

namespace {

// One statement without parameters or rows, kept on the connection: every
// read and write of the store begins and ends a transaction.
DbResult<void> run_kept(const Connection& connection, std::string_view sql) {
  auto statement = connection.prepare_kept(sql);
  if (!statement) return fail(std::move(statement).error());
  auto row = statement->step();
  if (!row) return fail(std::move(row).error());
  return {};
}

}  // namespace

DbResult<Transaction> Transaction::begin(const Connection& connection, Mode mode) {
  BRACKWEN_TRY(
      run_kept(connection, mode == Mode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"));
  return Transaction(&connection);
}

Transaction::~Transaction() {
  if (connection_ != nullptr) rollback_if_open(*connection_);
}

DbResult<void> Transaction::commit() {
  const Connection* connection = std::exchange(connection_, nullptr);
  auto committed = run_kept(*connection, "COMMIT");
  if (connection->in_transaction()) {
    rollback_if_open(*connection);
    if (committed) {
      return fail(
          DbError{DbErrorKind::kSqlite, SQLITE_ERROR, "transaction still open after commit"});
    }
  }
  return committed;
}

void rollback_if_open(const Connection& connection) {
  if (connection.in_transaction()) (void)run_kept(connection, "ROLLBACK");
}

// ---- Uniform operations --------------------------------------------------

DbResult<std::int64_t> execute(const Connection& connection, std::string_view sql, Params values) {
  auto statement = connection.prepare_kept(sql);
  if (!statement) return fail(std::move(statement).error());
  BRACKWEN_TRY(statement->bind_all(values));
  auto row = statement->step();
  if (!row) return fail(std::move(row).error());
  if (*row) return fail(DbError{DbErrorKind::kUnexpectedRow, 0, "execute returned results"});
  return static_cast<std::int64_t>(sqlite3_changes64(connection.handle()));
}

}  // namespace brackwen::projection
