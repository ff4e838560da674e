// The principal as the remote service reports it (its credential grant), as
// far as the sync's store operations need it: its JSON forms, its check
// against the principal and its read rights.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/result.h"
#include "runtime/projection/item_metadata.h"
#include "runtime/projection/principal.h"
#include "runtime/records/json_value.h"

namespace brackwen::projection {

struct SyncActor {
  std::string type;  // "human" or "agent"
  std::string id;
  std::optional<std::string> topic_id;
  std::optional<std::vector<std::string>> scopes;

  bool operator==(const SyncActor&) const = default;
};

// Reads the object form: `type` and `id` required, `topic_id` and `scopes`
// optional.
Result<SyncActor, Error> read_sync_actor(const records::Json& value);
Result<SyncActor, Error> read_sync_actor_text(std::string_view text);

// The stored credential grant: compact JSON with the members in the order
// type, id, topic_id, scopes, the last two only when present.
Result<std::string, Error> write_credential_grant(const SyncActor& actor);
// The same members as an object whose members are in sorted order, as the
// sync report carries it.
records::Json sync_actor_json(const SyncActor& actor);

// The grant normalised for the principal (an empty `topic_id` dropped,
// `scopes` sorted and deduplicated, an empty list dropped), or nothing when
// it does not belong to the principal.
std::optional<SyncActor> normalize_sync_actor(SyncActor actor, const Principal& principal);

// A Human has every scope.
bool sync_actor_has_scope(const SyncActor& actor, std::string_view scope);
// The read test of one catalog kind by its name.
bool sync_actor_can_read_kind(const SyncActor& actor, std::string_view kind);
// Topics are cached only while the principal takes part in them; items of the
// other kinds always are.
bool catalog_metadata_visible(const ItemMetadata& metadata, std::string_view kind);

}  // namespace brackwen::projection
