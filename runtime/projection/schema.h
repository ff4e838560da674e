// The format of local.sqlite3 (schema version 3 in `user_version`) and the
// migration that brings a file to it on every start.
#pragma once

#include <cstdint>
#include <memory>

#include "runtime/projection/sqlite.h"
#include "runtime/projection/store.h"

namespace brackwen::projection {

inline constexpr std::int64_t kProjectionSchemaVersion = 3;

// Takes over the connection, brings the schema to version 3 inside one
// immediate transaction, clears the profiles in use when the previous run did
// not close the store (or the file had version 1), and sets the
// clean-shutdown marker. A newer or negative version, or an unversioned file
// that holds objects of its own, is refused ("Query is not read-only"). On
// any error the connection is closed and the file is left as it was.
DbResult<std::shared_ptr<ProjectionStore>> migrate_projection_store(
    Connection connection, std::shared_ptr<RemoteClient> remote_client);

// Inserts the marker row unless it is there already.
DbResult<void> mark_cache_session_open(const Connection& connection);

}  // namespace brackwen::projection
