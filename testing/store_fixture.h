// Shared fixtures of the store tests: a temporary directory, a raw
// connection for building old files, migrated stores and two principals.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "runtime/auth/principal.h"
#include "runtime/projection/schema.h"
#include "runtime/projection/sqlite.h"
#include "runtime/projection/store.h"
#include "testing/temp_dir.h"
#include "testing/token_fixtures.h"

namespace brackwen::projection::testing {

using ::brackwen::ipc::fixtures::agent_token;
using ::brackwen::ipc::fixtures::human_token;

using ::brackwen::testing::TempDir;

// A plain connection that may create the file, with the settings the Daemon
// uses; the tests build old schema versions through it.
inline Connection open_raw(const std::filesystem::path& file) {
  auto connection = Connection::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(connection.ok());
  auto configured = connection->execute_batch(
      "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;");
  EXPECT_TRUE(configured.ok());
  return std::move(connection).value();
}

inline void run_sql(const Connection& connection, const std::string& sql) {
  auto ran = connection.execute_batch(sql);
  ASSERT_TRUE(ran.ok()) << ran.error().describe() << " in: " << sql;
}

inline std::int64_t query_int(const Connection& connection, const std::string& sql) {
  auto value =
      query_row(connection, sql, {}, [](const Statement& row) { return row.column_integer(0); });
  EXPECT_TRUE(value.ok()) << (value.ok() ? "" : value.error().describe()) << " in: " << sql;
  return value.ok() ? *value : -1;
}

inline std::string query_text(const Connection& connection, const std::string& sql) {
  auto value =
      query_row(connection, sql, {}, [](const Statement& row) { return row.column_text(0); });
  EXPECT_TRUE(value.ok()) << (value.ok() ? "" : value.error().describe()) << " in: " << sql;
  return value.ok() ? *value : std::string("<error>");
}

inline std::shared_ptr<ProjectionStore> migrate_file(const std::filesystem::path& file) {
  auto store = migrate_projection_store(open_raw(file), nullptr);
  EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().describe());
  return store.ok() ? *store : nullptr;
}

// Runs `body` with the store's connection, under its lock.
template <class Body>
void with_connection(ProjectionStore& store, Body&& body) {
  ConnectionGuard connection(store);
  ASSERT_TRUE(connection.ok());
  body(static_cast<const Connection&>(*connection));
}

// The value of a step the test cannot go on without; its error fails the test.
template <class T, class E>
T must(Result<T, E> result) {
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
  return result.ok() ? std::move(result).value() : T{};
}
template <class E>
void must(Result<void, E> result) {
  EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
}

inline auth::Principal test_principal(const std::string& token) {
  auto made = auth::make_principal("https://api.tolve.example", token);
  EXPECT_TRUE(made.has_value()) << token;
  return made.value_or(auth::Principal{});
}
inline auth::Principal human() { return test_principal(human_token("secret")); }
inline auth::Principal agent() { return test_principal(agent_token("agent")); }

inline const std::string kTopic = "topic_0123456789abcdef0123456789abcdef";
inline const std::string kOtherTopic = "topic_fedcba9876543210fedcba9876543210";
inline const std::string kConversation = "conv_0123456789abcdef0123456789abcdef";

}  // namespace brackwen::projection::testing
