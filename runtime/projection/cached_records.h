// The records that cached reads take out of the cache: a profile's
// credential grant (its actor) and the metadata of a cached catalog item.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/result.h"
#include "runtime/records/json_value.h"
#include "runtime/records/timestamp.h"

namespace brackwen::projection {

// The identity of a principal as the remote service states it.
struct Actor {
  std::string type;  // "human" or "agent"
  std::string id;
  std::optional<std::string> topic_id;
  std::optional<std::vector<std::string>> scopes;

  bool operator==(const Actor&) const = default;
};

// The object form, or the positional form type, id, scopes, topic_id; null
// optional members read as absent.
Result<Actor, Error> actor_from_json(const records::Json& value);
Result<Actor, Error> read_actor(std::string_view text);

// A Topic, conversation, friend or grant item as the projection reads it.
// Other members of the item are ignored.
struct Metadata {
  std::string id;
  std::string conversation_id;
  std::string participation_state;
  bool participant = false;
  std::optional<records::Timestamp> last_message_at;  // null reads as absent
  std::optional<records::Timestamp> updated_at;       // null reads as absent
  std::optional<std::int64_t> last_sequence;
  std::int64_t message_deletion_revision = 0;
  std::int64_t cleared_through_sequence = 0;
};

Result<Metadata, Error> metadata_from_json(const records::Json& value);
Result<Metadata, Error> read_metadata(std::string_view text);

}  // namespace brackwen::projection
