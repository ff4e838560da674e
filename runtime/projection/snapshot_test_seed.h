// Filling a test store the way the sync leaves it, for the cached-read tests.
// Minimal SQL on the store's connection: the sync's own write operations live
// elsewhere and are not needed to read.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/projection/sqlite.h"
#include "runtime/projection/store.h"

namespace brackwen::projection::testing {

// "<prefix>" followed by `n` as 32 lower-case hex digits.
inline std::string hex_id(std::string_view prefix, std::uint64_t n) {
  return fmt::format("{}{:032x}", prefix, n);
}

class CacheSeed {
 public:
  explicit CacheSeed(ProjectionStore& store) : store_(store) {}

  void profile(const std::string& key, const std::string& grant, const std::string& identity,
               std::optional<std::string> preparations = std::nullopt,
               const std::string& generation = "gen-1", int denied = 0) {
    run("INSERT INTO profiles(key,credential_grant,identity,denied,bootstrapped,"
        "preparations,projection_generation) VALUES (?,?,?,?,1,?,?)",
        {key, Blob{grant}, Blob{identity}, denied,
         preparations ? Param(Blob{*preparations}) : Param(nullptr), generation});
  }

  void collection(const std::string& key, const std::string& kind) {
    run("INSERT OR REPLACE INTO collections(profile,kind,cursor) VALUES (?,?,'')", {key, kind});
  }

  // A changed row gets a new revision, as the sync writes it; no body is a
  // removal. Returns the row's revision.
  std::int64_t catalog(const std::string& key, const std::string& kind, const std::string& id,
                       std::int64_t rank, std::optional<std::string> body) {
    run("INSERT OR REPLACE INTO catalog(profile,kind,id,rank,body) VALUES (?,?,?,?,?)",
        {key, kind, id, rank, body ? Param(Blob{*body}) : Param(nullptr)});
    std::int64_t revision = -1;
    with([&](const Connection& connection) {
      auto read =
          query_row(connection, "SELECT revision FROM catalog WHERE profile=? AND kind=? AND id=?",
                    {key, kind, id}, [](const Statement& row) { return row.column_integer(0); });
      ASSERT_TRUE(read.ok());
      revision = *read;
    });
    return revision;
  }

  void history(const std::string& key, const std::string& kind, const std::string& room,
               std::int64_t revision, const std::string& cursor,
               const std::string& previous_cursor) {
    run("INSERT OR REPLACE INTO history(profile,kind,id,revision,cursor,previous_cursor) "
        "VALUES (?,?,?,?,?,?)",
        {key, kind, room, revision, cursor, previous_cursor});
  }

  // A message whose body is {"id":...,"sequence":...} unless one is given.
  void message(const std::string& key, const std::string& kind, const std::string& room,
               std::int64_t sequence, std::optional<std::string> body = std::nullopt) {
    const std::string id = hex_id("msg_", static_cast<std::uint64_t>(sequence));
    const std::string text =
        body ? *body : fmt::format(R"({{"id":"{}","sequence":{}}})", id, sequence);
    run("INSERT INTO messages(profile,kind,room,sequence,id,body) VALUES (?,?,?,?,?,?)",
        {key, kind, room, sequence, id, Blob{text}});
  }

  void tombstone(const std::string& api_base, const std::string& owner,
                 const std::string& connection_id, const std::string& revoked_at, bool detached) {
    run("INSERT INTO roster_tombstones(api_base,owner_id,connection_id,revoked_at,detached) "
        "VALUES (?,?,?,?,?)",
        {api_base, owner, connection_id, revoked_at, detached});
  }

  void run(const std::string& sql, std::initializer_list<Param> values = {}) {
    with([&](const Connection& connection) {
      auto ran = execute(connection, sql, values);
      ASSERT_TRUE(ran.ok()) << ran.error().describe() << " in: " << sql;
    });
  }

  template <class Body>
  void with(Body&& body) {
    auto connection = lock_projection_connection(store_);
    ASSERT_TRUE(connection.ok());
    body(static_cast<const Connection&>(**connection));
  }

 private:
  ProjectionStore& store_;
};

}  // namespace brackwen::projection::testing
