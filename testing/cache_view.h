// Test support: a read-only look into the Daemon's cache while it runs.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/projection/sqlite.h"

namespace brackwen::testing {

// Opens the state directory's local.sqlite3 read-only and answers single-value queries over that
// one connection. Failures are recorded as non-fatal gtest expectations, so the test carries on
// with a fallback value.
class Cache {
 public:
  explicit Cache(const std::filesystem::path& state_dir) {
    auto opened =
        projection::Connection::open((state_dir / "local.sqlite3").string(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(opened.ok());
    // After a failed open the member stays default-constructed, and later queries still run
    // against it.
    if (opened.ok()) connection_ = std::move(opened).value();
  }
  std::string text(const std::string& sql) const {
    auto value = projection::query_row(connection_, sql, {},
                                       [](const auto& row) { return row.column_text(0); });
    EXPECT_TRUE(value.ok()) << sql;
    return value.ok() ? *value : std::string();
  }
  std::int64_t integer(const std::string& sql) const {
    auto value = projection::query_row(connection_, sql, {},
                                       [](const auto& row) { return row.column_integer(0); });
    EXPECT_TRUE(value.ok()) << sql;
    // A stored -1 looks the same as this fallback; only the recorded failure tells them apart.
    return value.ok() ? *value : -1;
  }
  // Every catalog, history and message row, as one text.
  std::string rows() const {
    // The prefixes keep the tables apart when sorted. A NULL body becomes '-', distinct from an
    // empty one, and the outer COALESCE turns group_concat's NULL for no rows into empty text.
    return text(
        "SELECT COALESCE(group_concat(line, char(10)), '') FROM ("
        "SELECT 'c|'||profile||kind||id||'|'||revision||'|'||rank||'|'||"
        "COALESCE(hex(body),'-') AS line FROM catalog UNION ALL "
        "SELECT 'h|'||profile||kind||id||'|'||revision||'|'||cursor||'|'||previous_cursor "
        "FROM history UNION ALL "
        "SELECT 'm|'||profile||kind||room||'|'||sequence||'|'||id||'|'||hex(body) FROM messages "
        "ORDER BY 1)");
  }

 private:
  projection::Connection connection_;
};

}  // namespace brackwen::testing
