/*
 * Reads the history records from JSON, each through a table that ties a member name to a presence
 * rule, a target and a value reader. Text entry points parse the document and pass the value on to
 * a record reader, and nested records are read by handing one record reader to `list_of` or
 * `map_of`. An error at a nested level fails the whole read, so callers get a complete record or
 * an error.
 */
#include "runtime/records/history.h"

namespace brackwen::records {

using namespace json;
namespace {

Result<Recent, Error> recent_from_json_value(const Json& value) {
  Recent recent;
  // `kOptional` lets either member be missing or null. A missing one leaves its `std::optional`
  // empty, which a caller can tell apart from an empty list or map that was sent.
  const Field fields[] = {
      {"threads", Presence::kOptional, into(recent.threads, list_of(read_recent_thread))},
      {"checkpoints", Presence::kOptional, into(recent.checkpoints, map_of(read_checkpoint))},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return recent;
}

Result<HistoryPage, Error> history_page_from_json_value(const Json& value) {
  HistoryPage page;
  // The rows also set the positional order. With the two required members in front, `[[],"s"]` is
  // a complete page and the other six keep their defaults. A defaulted member may be left out but
  // not sent as null.
  const Field fields[] = {
      {"items", Presence::kRequired, into(page.items, list_of(read_json_value))},
      {"sync_cursor", Presence::kRequired, into(page.sync_cursor, read_text)},
      {"previous_cursor", Presence::kDefaulted, into(page.previous_cursor, read_text)},
      {"next_cursor", Presence::kDefaulted, into(page.next_cursor, read_text)},
      {"has_more", Presence::kDefaulted, into(page.has_more, read_bool)},
      {"has_previous", Presence::kDefaulted, into(page.has_previous, read_bool)},
      {"message_deletion_revision", Presence::kDefaulted,
       into(page.message_deletion_revision, read_i64)},
      {"cleared_through_sequence", Presence::kDefaulted,
       into(page.cleared_through_sequence, read_i64)},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return page;
}

}  // namespace

Result<Recent, Error> read_recent(std::string_view text) {
  return read_json_text(text, recent_from_json_value);
}

Result<RecentThread, Error> read_recent_thread(const Json& value) {
  RecentThread thread;
  // Here the required "items" comes last, so the positional form has to spell out the defaulted
  // members before it, as in `["topic","t","c",0,"s","",[]]`.
  const Field fields[] = {
      {"kind", Presence::kRequired, into(thread.kind, read_text)},
      {"id", Presence::kRequired, into(thread.id, read_text)},
      {"conversation_id", Presence::kRequired, into(thread.conversation_id, read_text)},
      {"history_revision", Presence::kDefaulted, into(thread.history_revision, read_i64)},
      {"sync_cursor", Presence::kRequired, into(thread.sync_cursor, read_text)},
      {"previous_cursor", Presence::kDefaulted, into(thread.previous_cursor, read_text)},
      {"items", Presence::kRequired, into(thread.items, list_of(read_json_value))},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return thread;
}

Result<Checkpoint, Error> read_checkpoint(const Json& value) {
  Checkpoint checkpoint;
  // "history_revision" is second in the positional form: `["c",0,7,"s"]` means revision 0 and last
  // sequence 7.
  const Field fields[] = {
      {"conversation_id", Presence::kRequired, into(checkpoint.conversation_id, read_text)},
      {"history_revision", Presence::kDefaulted, into(checkpoint.history_revision, read_i64)},
      {"last_sequence", Presence::kRequired, into(checkpoint.last_sequence, read_i64)},
      {"sync_cursor", Presence::kRequired, into(checkpoint.sync_cursor, read_text)},
      {"previous_cursor", Presence::kDefaulted, into(checkpoint.previous_cursor, read_text)},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return checkpoint;
}

Result<HistoryPage, Error> read_history_page(std::string_view text) {
  return read_json_text(text, history_page_from_json_value);
}

// Takes a value that is already parsed, because messages are kept whole in the "items" lists.
// Other members, such as a message's body, are ignored.
Result<MessageMeta, Error> message_meta_from_json_value(const Json& value) {
  MessageMeta meta;
  const Field fields[] = {
      {"message_id", Presence::kRequired, into(meta.message_id, read_text)},
      {"conversation_id", Presence::kRequired, into(meta.conversation_id, read_text)},
      {"sequence", Presence::kRequired, into(meta.sequence, read_i64)},
      {"created_at", Presence::kRequired, into(meta.created_at, read_timestamp)},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return meta;
}

}  // namespace brackwen::records
