// The paged replies through which the projection sync fills the cache: one
// page of a list (`DirectoryPage`), one page of changes (`ChangesPage`, made of
// `RemoteItem`s), and the summary of one list entry (`Metadata`). All records
// are tolerant; identifiers, signs and cursors are checked by the sync.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"
#include "local-ipc/json/json_value.h"
#include "local-ipc/json/timestamp.h"

namespace brackwen::records {

struct DirectoryPage {
  std::vector<json::JsonValue> items;  // entries as sent, any JSON values
  bool has_more = false;
  std::string next_cursor;  // empty when absent

  bool operator==(const DirectoryPage&) const = default;
};

struct RemoteItem {
  std::string id;
  json::JsonValue value;  // null: the entry no longer exists

  bool operator==(const RemoteItem&) const = default;
};

struct ChangesPage {
  std::vector<RemoteItem> items;
  std::string cursor;
  bool has_more = false;

  bool operator==(const ChangesPage&) const = default;
};

// Every field may be left out, in either form.
struct Metadata {
  std::string id;
  std::string conversation_id;
  bool participant = false;
  std::string participation_state;
  std::optional<json::Timestamp> last_message_at;
  std::optional<json::Timestamp> updated_at;
  std::optional<std::int64_t> last_sequence;
  std::int64_t message_deletion_revision = 0;
  std::int64_t cleared_through_sequence = 0;

  bool operator==(const Metadata&) const = default;
};

Result<DirectoryPage, Error> read_directory_page(std::string_view text);
Result<ChangesPage, Error> read_changes_page(std::string_view text);
Result<RemoteItem, Error> read_remote_item(const json::Json& value);
Result<Metadata, Error> read_metadata(std::string_view text);
// An object in the named form, an array in the positional form; any other
// kind is a reading error (a null `RemoteItem` value is the caller's to
// handle before).
Result<Metadata, Error> metadata_from_json_value(const json::Json& value);

}  // namespace brackwen::records
