// One room's history as the sync hands it to the cache: a validated page of
// messages with the cursors around it and the revision of its message set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "local-ipc/json/json_value.h"
#include "local-ipc/json/timestamp.h"

namespace brackwen::projection {

struct HistoryMessage {
  std::string message_id;       // "msg_" and 32 hexadecimal digits
  std::string conversation_id;  // "conv_" and 32 hexadecimal digits
  std::int64_t sequence = 0;
  json::Timestamp created_at;
  json::JsonValue item;  // the item as received; the cached body
};

struct HistoryState {
  // Newest position the room is synced to; empty when nothing is known.
  std::string sync_cursor;
  // Older messages exist below it that the cache does not hold; empty when
  // there is nothing older.
  std::string previous_cursor;
  // Strictly ascending by sequence.
  std::vector<HistoryMessage> messages;
  // A Topic's message deletion revision, a conversation's cleared-through
  // sequence; a new revision replaces every cached message of the room.
  std::int64_t revision = 0;
};

}  // namespace brackwen::projection
