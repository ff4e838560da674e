/*
 * Brings the cached catalog of one kind in line with the server and returns how many rooms were
 * removed on the way. sync_collection_kind picks the route: an actor bound to a Topic reads that
 * Topic, a human follows the changes feed for kinds other than grants, and the rest fetch a
 * complete listing. Feed pages are applied one at a time with their cursor, while a listing is
 * gathered in full first, because writing it prunes the rows it lacks. Topics can also be built
 * from the checkpoints of recent threads. Fetches are awaited between store steps, not inside
 * them.
 */
#include "runtime/projection/collection_sync.h"

#include <nlohmann/json.hpp>

#include "runtime/projection/history_page.h"
#include "runtime/projection/read_rights.h"
#include "runtime/projection/sync_operations.h"
#include "runtime/records/identifiers.h"

namespace brackwen::projection {

namespace {

constexpr std::string_view kChangesRoute = "/v1/mobile/changes";
constexpr std::string_view kRecentRoute = "/v1/messages/recent";

std::string page_limit_text() { return std::to_string(kCatalogPageLimit); }

// The feed no longer knows the cursor: the kind is listed afresh.
bool feed_lost_cursor(const StoreError& error) {
  // A 410 must carry its code, while a 404 counts here whatever its code is.
  return is_remote_error(error, 410, "mobile_sync_expired") || is_remote_error(error, 404);
}

// Both statuses must carry these codes. Other 403 and 404 answers stay ordinary errors, so cached
// data is not forgotten because of them.
bool is_access_loss(const StoreError& error) {
  return is_remote_error(error, 403, "forbidden") || is_remote_error(error, 404, "not_found");
}

using Removed = Result<std::uint64_t, StoreError>;

// A complete listing written with its feed cursor ("" for none).
boost::asio::awaitable<Removed> write_listing(SyncScope scope, CatalogKind kind, std::string cursor,
                                              std::map<std::string, CatalogRecord> listing) {
  const SyncContext& context = scope.context;
  // The step captures by reference. The parameters are taken by value and live in this coroutine's
  // frame, so they outlast the await.
  auto pruning =
      run_store_step(scope, [&] { return sync_prune_catalog(context, kind, cursor, listing); });
  co_return co_await std::move(pruning);
}

// The feed position first, then the listing, so that no change between the
// two is lost.
boost::asio::awaitable<Removed> fresh_listing(SyncScope scope, CatalogKind kind) {
  auto position = fetch_changes_page(scope.context, kind, "");
  auto page = co_await std::move(position);
  // Stays empty when the position request answers 404. The listing is then stored without a feed
  // position, and the next pass lists afresh instead of following the feed.
  std::string cursor;
  if (page) {
    cursor = page->cursor;
  } else if (!is_remote_error(page.error(), 404)) {
    co_return fail(std::move(page).error());
  }
  auto listing_fetch = fetch_list_page(scope.context, kind);
  auto listing = co_await std::move(listing_fetch);
  if (!listing) co_return fail(std::move(listing).error());
  auto writing = write_listing(scope, kind, std::move(cursor), std::move(listing).value());
  co_return co_await std::move(writing);
}

// Follows the feed from the stored cursor and falls back to a fresh listing when there is no
// cursor or the feed has lost it. Each page goes to the store with its own cursor, so a pass that
// fails later can be taken up from the last page applied.
boost::asio::awaitable<Removed> sync_changed_kind(SyncScope scope, CatalogKind kind) {
  const SyncContext& context = scope.context;
  auto reading = run_store_step(scope, [&] { return sync_read_collection_cursor(context, kind); });
  auto stored = co_await std::move(reading);
  if (!stored) co_return fail(std::move(stored).error());
  std::string cursor = std::move(stored).value();
  std::uint64_t removed = 0;
  if (!cursor.empty()) {
    std::set<std::string> seen{cursor};
    for (;;) {
      auto fetching = fetch_changes_page(context, kind, cursor);
      auto page = co_await std::move(fetching);
      if (!page) {
        // Leaves the loop for the fresh listing below; removals from pages already applied stay in
        // the count.
        if (feed_lost_cursor(page.error())) break;
        co_return fail(std::move(page).error());
      }
      // A feed going from a to b and back to a would keep this loop running forever, so an earlier
      // cursor is refused before its page is written. Getting the sent cursor back is fine:
      // check_changes_page allows it only on an empty last page.
      if (page->cursor != cursor && seen.contains(page->cursor)) {
        co_return fail(StoreError::invalid_response());
      }
      auto records = merge_catalog_entries(kind, page->items);
      if (!records) co_return fail(std::move(records).error());
      auto applying = run_store_step(
          scope, [&] { return sync_apply_collection_page(context, kind, *records, page->cursor); });
      auto applied = co_await std::move(applying);
      if (!applied) co_return fail(std::move(applied).error());
      removed += *applied;
      if (!page->has_more) co_return removed;
      cursor = page->cursor;
      seen.insert(cursor);
    }
  }
  auto listing = fresh_listing(scope, kind);
  auto written = co_await std::move(listing);
  if (!written) co_return fail(std::move(written).error());
  co_return removed + *written;
}

// The one Topic of a bound Agent.
boost::asio::awaitable<Removed> sync_bound_topic(SyncScope scope) {
  const SyncContext& context = scope.context;
  // The caller must have checked that topic_id is set.
  const std::string topic = *context.actor.topic_id;
  json::Json answer;
  if (principal_has_scope(context.actor, kScopeTopicRead)) {
    const std::string path = "/v1/topics/" + topic;
    auto fetching = fetch_api_json_guarded(context, path, {});
    auto fetched = co_await std::move(fetching);
    std::optional<StoreError> error;
    if (!fetched) error = std::move(fetched).error();
    // If one message can be read, the pass ends with 0 and the cached Topic is left as it is. If
    // not, the probe's error replaces the first one and decides what follows.
    if (error && is_remote_error(*error, 403, "forbidden")) {
      // The Topic itself is closed to the Agent, yet its messages may not be.
      RemoteQuery probe_query{{"latest", "true"}, {"limit", "1"}};
      auto probing = fetch_api_json_guarded(context, path + "/messages", std::move(probe_query));
      auto probe = co_await std::move(probing);
      if (probe) co_return std::uint64_t{0};
      error = std::move(probe).error();
    }
    if (error && is_access_loss(*error)) {
      // An answer of true ends the pass without forgetting anything. A superseded step is not
      // reported here but goes on to the forgetting step, whose error ends the pass.
      auto asking = run_store_step(scope, [&] { return sync_topic_needs_history(context, topic); });
      auto placeholder = co_await std::move(asking);
      if (placeholder && *placeholder) co_return std::uint64_t{0};
      if (!placeholder && placeholder.error().kind != StoreErrorKind::kSuperseded) {
        co_return fail(std::move(placeholder).error());
      }
      auto forgetting = run_store_step(scope, [&] {
        return forget_target_on_access_loss(context, CatalogKind::kTopics, topic, *error);
      });
      StoreError ended = co_await std::move(forgetting);
      co_return fail(std::move(ended));
    }
    if (error) co_return fail(std::move(*error));
    answer = std::move(fetched->get());
    // A missing participant would otherwise be read as not taking part, and the Topic would be
    // removed. The contains test comes first because operator[] on a mutable object inserts a null
    // for an absent key.
    if (!answer.is_object() || !answer.contains("participant") ||
        !answer["participant"].is_boolean()) {
      co_return fail(StoreError::invalid_response());
    }
  } else {
    // Without the read scope the Topic is not requested; a minimal item stands in, with
    // participant true so that it is kept.
    answer = json::Json::object();
    answer["id"] = topic;
    answer["participant"] = true;
  }
  auto record = catalog_entry_from_item(CatalogKind::kTopics, topic, answer);
  if (!record) co_return fail(std::move(record).error());
  std::map<std::string, CatalogRecord> listing;
  listing.emplace(topic, std::move(record).value());
  // A listing of one Topic prunes every other cached Topic. If participant was false, the record
  // has no body and is written as a removal.
  auto writing = write_listing(scope, CatalogKind::kTopics, "", std::move(listing));
  co_return co_await std::move(writing);
}

}  // namespace

// With an empty cursor sent, the answer must be a bare position: no items and no further page.
// After sending a, getting a back must mean nothing new, and a new cursor b on an empty page is
// accepted only as the last page.
Result<void, StoreError> check_changes_page(const records::ChangesPage& page,
                                            std::string_view sent) {
  const bool empty = page.items.empty();
  if (page.items.size() > kCatalogPageLimit || page.cursor.empty() ||
      ((sent.empty() || page.cursor == sent) && (!empty || page.has_more)) ||
      (page.cursor != sent && empty && page.has_more)) {
    return fail(StoreError::invalid_response());
  }
  return {};
}

Result<void, StoreError> add_directory_page(CatalogKind kind, const records::DirectoryPage& page,
                                            std::set<std::string>& seen_cursors,
                                            std::map<std::string, CatalogRecord>& listing) {
  // The next cursor is recorded only when more pages follow, and one seen before is refused, so
  // paging cannot go in circles.
  if (page.items.size() > kCatalogPageLimit ||
      (page.has_more && (page.items.empty() || page.next_cursor.empty() ||
                         !seen_cursors.insert(page.next_cursor).second))) {
    return fail(StoreError::invalid_response());
  }
  for (const json::JsonValue& item : page.items) {
    const json::Json& value = item.get();
    if (!value.is_object()) return fail(StoreError::invalid_response());
    const auto id = value.find("id");
    if (id == value.end() || !id->is_string()) return fail(StoreError::invalid_response());
    auto record = catalog_entry_from_item(kind, id->get<std::string>(), value);
    if (!record) return fail(std::move(record).error());
    // A Topic the principal does not take part in arrives here without a body. Leaving it out
    // makes pruning treat it like an absent one.
    if (!record->body) continue;
    listing.insert_or_assign(record->id, std::move(record).value());
  }
  return {};
}

boost::asio::awaitable<Result<records::ChangesPage, StoreError>> fetch_changes_page(
    SyncContext context, CatalogKind kind, std::string cursor) {
  RemoteQuery query{{"limit", page_limit_text()}, {"kind", std::string(kind_name(kind))}};
  if (!cursor.empty()) query.emplace_back("cursor", cursor);
  auto fetching =
      fetch_remote_text_guarded(std::move(context), std::string(kChangesRoute), std::move(query));
  auto text = co_await std::move(fetching);
  if (!text) co_return fail(std::move(text).error());
  auto page = records::read_changes_page(*text);
  if (!page) co_return fail(StoreError::invalid_response());
  if (auto checked = check_changes_page(*page, cursor); !checked) {
    co_return fail(std::move(checked).error());
  }
  records::ChangesPage value = std::move(page).value();
  co_return value;
}

// Returns only after the last page. An error on any page discards what was gathered, so a partial
// listing cannot prune rows that merely come later.
boost::asio::awaitable<Result<std::map<std::string, CatalogRecord>, StoreError>> fetch_list_page(
    SyncContext context, CatalogKind kind) {
  std::map<std::string, CatalogRecord> listing;
  std::set<std::string> seen;
  std::string cursor;
  for (;;) {
    RemoteQuery query{{"limit", page_limit_text()}};
    if (kind == CatalogKind::kTopics) query.emplace_back("participating", "true");
    if (!cursor.empty()) query.emplace_back("cursor", cursor);
    auto fetching =
        fetch_remote_text_guarded(context, std::string(kind_info(kind).list_route), query);
    auto text = co_await std::move(fetching);
    if (!text) co_return fail(std::move(text).error());
    auto page = records::read_directory_page(*text);
    if (!page) co_return fail(StoreError::invalid_response());
    if (auto added = add_directory_page(kind, *page, seen, listing); !added) {
      co_return fail(std::move(added).error());
    }
    if (!page->has_more) break;
    cursor = page->next_cursor;
  }
  co_return listing;
}

boost::asio::awaitable<Removed> sync_collection_kind(SyncScope scope, CatalogKind kind) {
  const records::Actor& actor = scope.context.actor;
  // Tested before the actor's type, so a bound actor takes this route for Topics whatever its
  // type.
  if (kind == CatalogKind::kTopics && actor.topic_id) {
    auto bound = sync_bound_topic(scope);
    co_return co_await std::move(bound);
  }
  if (actor.type == "human" && kind != CatalogKind::kGrants) {
    auto changed = sync_changed_kind(scope, kind);
    co_return co_await std::move(changed);
  }
  auto fetching = fetch_list_page(scope.context, kind);
  auto listing = co_await std::move(fetching);
  if (!listing) co_return fail(std::move(listing).error());
  auto writing = write_listing(scope, kind, "", std::move(listing).value());
  co_return co_await std::move(writing);
}

boost::asio::awaitable<Removed> sync_topics_from_checkpoints(SyncScope scope) {
  RemoteQuery query{{"checkpoints_only", "true"}};
  auto fetching = fetch_recent_threads(scope.context, std::string(kRecentRoute), std::move(query));
  auto recent = co_await std::move(fetching);
  if (!recent) {
    if (is_remote_error(recent.error(), 403) || is_remote_error(recent.error(), 404)) {
      // The cached Topics are left untouched; writing an empty listing here would remove them.
      co_return std::uint64_t{0};
    }
    co_return fail(std::move(recent).error());
  }
  // Absent checkpoints are not the same as none: taken as an empty listing they would prune every
  // cached Topic.
  if (!recent->checkpoints) co_return fail(StoreError::invalid_response());
  std::map<std::string, CatalogRecord> listing;
  for (const auto& [room, checkpoint] : *recent->checkpoints) {
    // The answer mixes both kinds of room. Conversations are skipped, and any other id must pass
    // as a Topic id below or the whole pass fails.
    if (records::is_prefixed_hex_id(room, records::kConversationPrefix)) continue;
    if (auto checked = check_thread_cursors(checkpoint, room, CatalogKind::kTopics); !checked) {
      co_return fail(std::move(checked).error());
    }
    json::Json item = json::Json::object();
    item["id"] = room;
    item["conversation_id"] = checkpoint.conversation_id;
    // Without this the record would become a removal. The item carries no time, so a row written
    // from it gets the placeholder rank.
    item["participant"] = true;
    item["last_sequence"] = checkpoint.last_sequence;
    item["message_deletion_revision"] = checkpoint.history_revision;
    auto record = catalog_entry_from_item(CatalogKind::kTopics, room, item);
    if (!record) co_return fail(std::move(record).error());
    listing.insert_or_assign(room, std::move(record).value());
  }
  auto writing = write_listing(scope, CatalogKind::kTopics, "", std::move(listing));
  co_return co_await std::move(writing);
}

}  // namespace brackwen::projection
