// A small owning layer over the SQLite C interface. Every SQLite failure
// comes back as a DbError value. The uniform operations below run their
// statements kept on the connection (see Connection::prepare_kept): compiling
// a statement costs more than most of the reads run with it.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-ipc/base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace brackwen::projection {

enum class DbErrorKind {
  kSqlite,          // SQLite reported a failure; `code` holds its extended result code
  kNoRows,          // a single-row read found no row
  kParameterCount,  // the values given do not match the statement's parameters
  kUnexpectedRow,   // an execute yielded a row
  kColumnType,      // a column does not hold the type asked for
  kInvalidPath,     // a database path that is not UTF-8 or holds NUL
  kRefused,         // the store refused the file or the close: "Query is not read-only"
};

inline constexpr std::string_view kNotReadOnly = "Query is not read-only";

struct DbError {
  DbErrorKind kind = DbErrorKind::kSqlite;
  int code = 0;
  std::string message;

  static DbError no_rows() { return {DbErrorKind::kNoRows, 0, "no rows"}; }
  static DbError refused() { return {DbErrorKind::kRefused, 0, std::string(kNotReadOnly)}; }

  // One line for diagnostics.
  std::string describe() const;

  bool operator==(const DbError&) const = default;
};

template <class T>
using DbResult = Result<T, DbError>;

// What a failure says about the database file itself, beyond the statement
// that met it.
enum class DbFault {
  kDamaged,  // the file is not a database, or its content is corrupt
  kFull,     // a write found no room left on the disk (or over the quota)
};

// The fault an extended result code shows, given the system's error number
// of the failed call; none for every other failure.
std::optional<DbFault> db_fault_of(int code, int system_errno);

// Told of a fault on the thread whose call met it, while that call holds the
// connection.
using DbFaultObserver = std::function<void(DbFault)>;

// Bytes bound as a BLOB (a JSON document, for example), as opposed to text.
struct Blob {
  std::string_view bytes;
};

// One positional parameter: NULL, a 64-bit integer (booleans as 0 or 1), a
// TEXT or a BLOB. The viewed bytes must outlive the statement's run.
class Param {
 public:
  enum class Type { kNull, kInteger, kText, kBlob };

  Param(std::nullptr_t) {}
  Param(std::int64_t value) : type_(Type::kInteger), integer_(value) {}
  Param(int value) : type_(Type::kInteger), integer_(value) {}
  Param(bool value) : type_(Type::kInteger), integer_(value ? 1 : 0) {}
  Param(std::string_view text) : type_(Type::kText), bytes_(text) {}
  Param(const std::string& text) : type_(Type::kText), bytes_(text) {}
  Param(const char* text) : type_(Type::kText), bytes_(text) {}
  Param(Blob blob) : type_(Type::kBlob), bytes_(blob.bytes) {}
  Param(std::optional<std::int64_t> value)
      : type_(value ? Type::kInteger : Type::kNull), integer_(value.value_or(0)) {}

  Type type() const { return type_; }
  std::int64_t integer() const { return integer_; }
  std::string_view bytes() const { return bytes_; }

 private:
  Type type_ = Type::kNull;
  std::int64_t integer_ = 0;
  std::string_view bytes_;
};

using Params = std::span<const Param>;

class Statement;
class KeptStatements;
struct KeptSlot;

// Turns off SQLite's own lock around each connection and statement for the
// rest of the process. Only for a process that never uses one connection from
// two threads at once, as the Daemon, whose one connection is used only under
// its store's lock: each read would otherwise take and release SQLite's
// mutexes on every step for nothing (about a sixth of a cached page's
// time). Call it before SQLite's first use; false when that has already
// happened, and nothing changes.
bool use_connections_from_one_thread_at_a_time();

class Connection {
 public:
  // Opens `path` with the given SQLITE_OPEN_* flags. On failure the half-open
  // handle is closed.
  static DbResult<Connection> open(const std::string& path, int flags);

  Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  // Finalizes the kept statements, then closes the database.
  void close();

  // Compiles one statement for this use alone. Text after the first
  // statement is refused.
  DbResult<Statement> prepare(std::string_view sql) const;
  // The statement of this text kept on the connection, compiled at its first
  // use. When the returned Statement ends it is reset and its bindings are
  // cleared, so a kept statement never holds a read transaction open between
  // uses; one that failed is finalized and compiled afresh next time. SQLite
  // compiles a kept statement again by itself when the schema changed under
  // it. While the kept statement of a text is in use (a nested use), the
  // text gets a statement of its own. The kept statements are the
  // connection's own state: one thread at a time may use the connection
  // (the store's connection lock), as with every statement of it.
  DbResult<Statement> prepare_kept(std::string_view sql) const;
  // Runs a list of statements one after another (sqlite3_exec); rows they
  // yield are dropped.
  DbResult<void> execute_batch(const std::string& sql) const;
  DbResult<void> set_busy_timeout(int milliseconds) const;
  // From now on, every failure of this connection that shows a damaged file
  // or a full disk is also told to `observer` (which replaces any earlier
  // one) before the failing call returns its error.
  void watch_faults(DbFaultObserver observer);
  // True while a transaction is open.
  bool in_transaction() const;
  // The file name of the database "main", empty for an in-memory database.
  std::string file_name() const;

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::unique_ptr<KeptStatements> kept_;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(other.db_),
        stmt_(std::exchange(other.stmt_, nullptr)),
        kept_(std::move(other.kept_)),
        failed_(other.failed_) {}
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;
  // Binds a value to the 1-based parameter `index`; the bytes are copied.
  DbResult<void> bind(int index, const Param& value);
  // Binds all values from the first, stopping at the first failure; fails
  // with kParameterCount when their number differs from the statement's.
  DbResult<void> bind_all(Params values);

  // Runs one step: true for a row, false once the statement is done.
  DbResult<bool> step();
  DbResult<void> reset();

  // Strict column reads (0-based): a NULL or a value of another storage class
  // fails with kColumnType.
  DbResult<std::string> column_text(int index) const;
  DbResult<std::string> column_blob(int index) const;
  // The bytes of a BLOB where SQLite holds them: valid until the statement
  // steps, resets or ends.
  DbResult<std::string_view> column_blob_view(int index) const;
  DbResult<std::int64_t> column_integer(int index) const;
  // A REAL (what TOTAL and AVG yield).
  DbResult<double> column_real(int index) const;
  // An INTEGER; anything but 0 is true.
  DbResult<bool> column_bool(int index) const;
  bool column_is_null(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<KeptSlot> kept = {});
  // Marks the statement failed (a kept one is then not used again).
  DbError last_error(int rc);

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::shared_ptr<KeptSlot> kept_;  // set when the connection keeps the statement
  bool failed_ = false;
};

// A transaction that is rolled back unless committed.
class Transaction {
 public:
  enum class Mode { kDeferred, kImmediate };

  static DbResult<Transaction> begin(const Connection& connection, Mode mode = Mode::kDeferred);

  Transaction(Transaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Executes COMMIT. When the connection is still inside a transaction
  // afterwards, rolls back (ignoring that failure) and returns the commit's
  // error.
  DbResult<void> commit();

 private:
  explicit Transaction(const Connection* connection) : connection_(connection) {}
  const Connection* connection_;
};

// Rolls back when a transaction is open; a failure of the rollback is ignored.
void rollback_if_open(const Connection& connection);

// Execute: compiles, binds, steps once and returns the number of changed rows.
// A row from the statement is an error (kUnexpectedRow).
DbResult<std::int64_t> execute(const Connection& connection, std::string_view sql, Params values);
inline DbResult<std::int64_t> execute(const Connection& connection, std::string_view sql,
                                      std::initializer_list<Param> values = {}) {
  return execute(connection, sql, Params(values.begin(), values.size()));
}

// Read one row: the value `reader` makes of the first row, or kNoRows.
// `reader` is called as reader(const Statement&) -> DbResult<T>.
template <class Reader>
auto query_row(const Connection& connection, std::string_view sql, Params values, Reader&& reader)
    -> decltype(reader(std::declval<const Statement&>())) {
  auto statement = connection.prepare_kept(sql);
  if (!statement) return fail(std::move(statement).error());
  BRACKWEN_TRY(statement->bind_all(values));
  auto row = statement->step();
  if (!row) return fail(std::move(row).error());
  if (!*row) return fail(DbError::no_rows());
  return reader(static_cast<const Statement&>(*statement));
}
template <class Reader>
auto query_row(const Connection& connection, std::string_view sql,
               std::initializer_list<Param> values, Reader&& reader) {
  return query_row(connection, sql, Params(values.begin(), values.size()),
                   std::forward<Reader>(reader));
}

// As query_row, but no row is an empty optional rather than an error.
template <class Reader>
auto query_optional_row(const Connection& connection, std::string_view sql,
                        std::initializer_list<Param> values, Reader&& reader)
    -> DbResult<
        std::optional<typename decltype(reader(std::declval<const Statement&>()))::value_type>> {
  auto value = query_row(connection, sql, values, std::forward<Reader>(reader));
  if (value) return std::optional(std::move(value).value());
  if (value.error().kind == DbErrorKind::kNoRows) return std::nullopt;
  return fail(std::move(value).error());
}

// Collect: every row in the order the statement yields them; the first failing
// row ends the collection with its error.
template <class Reader>
auto collect_rows(const Connection& connection, std::string_view sql, Params values,
                  Reader&& reader)
    -> DbResult<
        std::vector<typename decltype(reader(std::declval<const Statement&>()))::value_type>> {
  using Value = typename decltype(reader(std::declval<const Statement&>()))::value_type;
  auto statement = connection.prepare_kept(sql);
  if (!statement) return fail(std::move(statement).error());
  BRACKWEN_TRY(statement->bind_all(values));
  std::vector<Value> rows;
  for (;;) {
    auto row = statement->step();
    if (!row) return fail(std::move(row).error());
    if (!*row) return rows;
    auto value = reader(static_cast<const Statement&>(*statement));
    if (!value) return fail(std::move(value).error());
    rows.push_back(std::move(value).value());
  }
}
template <class Reader>
auto collect_rows(const Connection& connection, std::string_view sql,
                  std::initializer_list<Param> values, Reader&& reader) {
  return collect_rows(connection, sql, Params(values.begin(), values.size()),
                      std::forward<Reader>(reader));
}

// As collect_rows, equal values collapsing into one.
template <class Reader>
auto collect_set(const Connection& connection, std::string_view sql,
                 std::initializer_list<Param> values, Reader&& reader)
    -> DbResult<std::set<typename decltype(reader(std::declval<const Statement&>()))::value_type>> {
  auto rows = collect_rows(connection, sql, values, std::forward<Reader>(reader));
  if (!rows) return fail(std::move(rows).error());
  return std::set(std::make_move_iterator(rows->begin()), std::make_move_iterator(rows->end()));
}

}  // namespace brackwen::projection
