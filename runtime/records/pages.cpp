/*
 * Reads paged replies and entry summaries from JSON through field tables. Each reader binds member
 * names to the fields of a fresh local record, hands the table to `read_record`, and returns the
 * record only if that succeeds, so a caller never gets a half-filled one. The functions that take
 * text parse it and pass the value on to the matching reader.
 */
#include "runtime/records/pages.h"

namespace brackwen::records {

using namespace json;
namespace {

Result<DirectoryPage, Error> directory_page_from_json_value(const Json& value) {
  DirectoryPage page;
  // Row order is also the order of the array form: `[[],true,"c"]` fills `items`, `has_more` and
  // `next_cursor` in turn.
  const Field fields[] = {
      {"items", Presence::kRequired, into(page.items, list_of(read_json_value))},
      {"has_more", Presence::kRequired, into(page.has_more, read_bool)},
      {"next_cursor", Presence::kDefaulted, into(page.next_cursor, read_text)},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return page;
}

Result<ChangesPage, Error> changes_page_from_json_value(const Json& value) {
  ChangesPage page;
  // Here the cursor is required and `has_more` may be left out, which leaves it false; an explicit
  // null is refused for both.
  const Field fields[] = {
      {"items", Presence::kRequired, into(page.items, list_of(read_remote_item))},
      {"cursor", Presence::kRequired, into(page.cursor, read_text)},
      {"has_more", Presence::kDefaulted, into(page.has_more, read_bool)},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return page;
}

}  // namespace

Result<DirectoryPage, Error> read_directory_page(std::string_view text) {
  return read_json_text(text, directory_page_from_json_value);
}

Result<ChangesPage, Error> read_changes_page(std::string_view text) {
  return read_json_text(text, changes_page_from_json_value);
}

Result<RemoteItem, Error> read_remote_item(const Json& value) {
  RemoteItem item;
  const Field fields[] = {
      {"id", Presence::kRequired, into(item.id, read_text)},
      // Required yet null is a value: the entry was removed.
      {"value", Presence::kRequired, into(item.value, read_json_value)},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return item;
}

Result<Metadata, Error> read_metadata(std::string_view text) {
  return read_json_text(text, metadata_from_json_value);
}

Result<Metadata, Error> metadata_from_json_value(const Json& value) {
  Metadata m;
  // `kOptionalDefaulted` rows take null as well as absence and bind to optional members;
  // `kDefaulted` rows may be left out but not null. A row inserted in the middle would shift the
  // array positions after it.
  const Field fields[] = {
      {"id", Presence::kDefaulted, into(m.id, read_text)},
      {"conversation_id", Presence::kDefaulted, into(m.conversation_id, read_text)},
      {"participant", Presence::kDefaulted, into(m.participant, read_bool)},
      {"participation_state", Presence::kDefaulted, into(m.participation_state, read_text)},
      {"last_message_at", Presence::kOptionalDefaulted, into(m.last_message_at, read_timestamp)},
      {"updated_at", Presence::kOptionalDefaulted, into(m.updated_at, read_timestamp)},
      {"last_sequence", Presence::kOptionalDefaulted, into(m.last_sequence, read_i64)},
      {"message_deletion_revision", Presence::kDefaulted,
       into(m.message_deletion_revision, read_i64)},
      {"cleared_through_sequence", Presence::kDefaulted,
       into(m.cleared_through_sequence, read_i64)},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return m;
}

}  // namespace brackwen::records
