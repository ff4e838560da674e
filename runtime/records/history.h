// The replies from which the projection sync learns which rooms changed
// (`Recent`, with its `RecentThread`s and `Checkpoint`s) and fetches a room's
// history (`HistoryPage`), and the four members it reads from each message
// (`MessageMeta`). All records are tolerant; identifiers, cursors and
// sequence numbers are checked by the sync.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"
#include "local-ipc/json/json_value.h"
#include "local-ipc/json/timestamp.h"

namespace brackwen::records {

struct RecentThread {
  std::string kind;  // "topic" or "dm", not checked here
  std::string id;
  std::string conversation_id;
  std::int64_t history_revision = 0;
  std::string sync_cursor;
  std::string previous_cursor;         // empty when there are no older messages
  std::vector<json::JsonValue> items;  // the newest messages, whole

  bool operator==(const RecentThread&) const = default;
};

struct Checkpoint {
  std::string conversation_id;
  std::int64_t history_revision = 0;
  std::int64_t last_sequence = 0;
  std::string sync_cursor;
  std::string previous_cursor;

  bool operator==(const Checkpoint&) const = default;
};

struct Recent {
  std::optional<std::vector<RecentThread>> threads;
  // Keyed by room identifier; a room named twice keeps the later checkpoint.
  std::optional<std::map<std::string, Checkpoint>> checkpoints;

  bool operator==(const Recent&) const = default;
};

struct HistoryPage {
  std::vector<json::JsonValue> items;  // the messages, whole
  std::string sync_cursor;
  std::string previous_cursor;
  std::string next_cursor;
  bool has_more = false;
  bool has_previous = false;
  std::int64_t message_deletion_revision = 0;
  std::int64_t cleared_through_sequence = 0;

  bool operator==(const HistoryPage&) const = default;
};

struct MessageMeta {
  std::string message_id;
  std::string conversation_id;
  std::int64_t sequence = 0;
  json::Timestamp created_at;

  bool operator==(const MessageMeta&) const = default;
};

Result<Recent, Error> read_recent(std::string_view text);
Result<RecentThread, Error> read_recent_thread(const json::Json& value);
Result<Checkpoint, Error> read_checkpoint(const json::Json& value);
Result<HistoryPage, Error> read_history_page(std::string_view text);
// One element of an "items" list: an object in the named form, an array in the
// positional form; any other kind, null included, is a reading error.
Result<MessageMeta, Error> message_meta_from_json_value(const json::Json& value);

}  // namespace brackwen::records
