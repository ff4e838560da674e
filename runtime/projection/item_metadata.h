// What the cache reads of a Topic, conversation, friend or grant item: the
// members that decide its rank, its visibility and its read state. Every
// member is optional and other members are ignored; a member given twice or
// of the wrong JSON type fails the read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local-ipc/result.h"
#include "runtime/records/json_value.h"
#include "runtime/records/timestamp.h"

namespace brackwen::projection {

struct ItemMetadata {
  std::string id;
  std::string conversation_id;
  std::string participation_state;
  bool participant = false;
  std::optional<records::Timestamp> last_message_at;  // null or missing: absent
  std::optional<records::Timestamp> updated_at;       // null or missing: absent
  std::optional<std::int64_t> last_sequence;
  std::int64_t message_deletion_revision = 0;
  std::int64_t cleared_through_sequence = 0;

  bool operator==(const ItemMetadata&) const = default;
};

// Reads a JSON object; any other JSON type fails.
Result<ItemMetadata, Error> read_item_metadata(const records::Json& value);
// Reads one JSON text holding an object (a cached body).
Result<ItemMetadata, Error> read_item_metadata_text(std::string_view text);

// Microseconds since the Unix epoch, sub-microsecond digits dropped.
std::int64_t timestamp_micros(const records::Timestamp& time);

// The rank of a catalog row: the later of the two times, or the one that is
// present, else the rank of an item without a time.
std::int64_t catalog_rank(const ItemMetadata& metadata);

}  // namespace brackwen::projection
