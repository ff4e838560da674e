/*
 * Turns the JSON body of a cached item into an ItemMetadata and reduces its two times to the one
 * number that ranks it in the catalog. Text goes through the JSON reader into the object reader,
 * which fills the struct from a table of fields; the rank is then worked out from the filled
 * struct alone. Nothing is kept between calls.
 */
#include "runtime/projection/item_metadata.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "runtime/projection/reset.h"
#include "runtime/records/json_reader.h"

namespace brackwen::projection {

Result<ItemMetadata, Error> read_item_metadata(const records::Json& value) {
  using records::Field;
  using records::into;
  using records::Presence;
  if (!value.is_object()) return fail(records::read_error("metadata is not an object"));
  ItemMetadata metadata;
  // Each entry writes straight into a member of metadata, so metadata must be declared before the
  // table and outlive the read below.
  const Field fields[] = {
      {"id", Presence::kDefaulted, into(metadata.id, records::read_text)},
      {"conversation_id", Presence::kDefaulted, into(metadata.conversation_id, records::read_text)},
      {"participation_state", Presence::kDefaulted,
       into(metadata.participation_state, records::read_text)},
      {"participant", Presence::kDefaulted, into(metadata.participant, records::read_bool)},
      {"last_message_at", Presence::kOptional,
       into(metadata.last_message_at, records::read_timestamp)},
      {"updated_at", Presence::kOptional, into(metadata.updated_at, records::read_timestamp)},
      {"last_sequence", Presence::kOptional, into(metadata.last_sequence, records::read_i64)},
      {"message_deletion_revision", Presence::kDefaulted,
       into(metadata.message_deletion_revision, records::read_i64)},
      {"cleared_through_sequence", Presence::kDefaulted,
       into(metadata.cleared_through_sequence, records::read_i64)},
  };
  constexpr records::RecordRules kObjectOnly{records::Strictness::kTolerant, false};
  // A failed read returns here, so a half-filled metadata never reaches the caller.
  BRACKWEN_TRY(records::read_record(value, kObjectOnly, fields));
  return metadata;
}

Result<ItemMetadata, Error> read_item_metadata_text(std::string_view text) {
  return records::read_json_text(text, read_item_metadata);
}

// Whole seconds are scaled up and the nanoseconds divided down: 3 s and 1,234,567 ns give
// 3,000,000 + 1,234 = 3,001,234.
std::int64_t timestamp_micros(const records::Timestamp& time) {
  return std::chrono::duration_cast<std::chrono::microseconds>(time.seconds.time_since_epoch())
             .count() +
         static_cast<std::int64_t>(time.nanoseconds / 1000);
}

// With last_message_at at 5 s and updated_at at 7 s the rank is 7,000,000; with neither it is
// kPlaceholderRank.
std::int64_t catalog_rank(const ItemMetadata& metadata) {
  if (metadata.last_message_at && metadata.updated_at) {
    return timestamp_micros(std::max(*metadata.last_message_at, *metadata.updated_at));
  }
  if (metadata.last_message_at) return timestamp_micros(*metadata.last_message_at);
  if (metadata.updated_at) return timestamp_micros(*metadata.updated_at);
  return kPlaceholderRank;
}

}  // namespace brackwen::projection
