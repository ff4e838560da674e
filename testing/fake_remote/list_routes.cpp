// The four collections (Topics, direct conversations, friends, Agent
// connections), paged listings of them, their changes feed and the single
// entry routes.
#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "testing/fake_remote/cursor.h"
#include "testing/fake_remote/records.h"
#include "testing/fake_remote/router.h"

namespace brackwen::fake_remote {

namespace {

constexpr std::int64_t kDefaultLimit = 50;
// Larger requests are cut down to this rather than refused: "limit=250" gives pages of 100.
constexpr std::int64_t kMaxLimit = 100;

// The page size asked for, or none when "limit" is not a positive number.
std::optional<std::int64_t> page_limit(const Request& request) {
  const auto text = request.query_value("limit");
  if (!text) return kDefaultLimit;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be a number, so "10x", an empty value and one too large for 64 bits are
  // refused, as are 0 and negatives.
  if (ec != std::errc() || end != text->data() + text->size() || value < 1) return std::nullopt;
  return std::min(value, kMaxLimit);
}

Response bad_limit() { return error_reply(400, "invalid_request", "The limit is not valid."); }
Response bad_cursor() { return error_reply(400, "invalid_cursor", "The cursor is not valid."); }

// The kind words must match those used by the routes and by catalog_entry; an unknown kind gives
// an empty list. list_page resumes by comparing identifiers, so it depends on these coming out in
// ascending order.
std::vector<std::string> all_ids(const FakeState& state, std::string_view kind) {
  std::vector<std::string> ids;
  auto collect = [&](const auto& map) {
    for (const auto& entry : map) ids.push_back(entry.first);
  };
  if (kind == "topics") collect(state.topics);
  if (kind == "conversations") collect(state.conversations);
  if (kind == "friends") collect(state.users);
  if (kind == "grants") collect(state.grants);
  return ids;
}

// One page of the entries the caller can see, in identifier order. The
// cursor carries the number of entries already given and the last
// identifier.
Response list_page(RouteContext& c, std::string_view kind) {
  const auto limit = page_limit(c.request);
  if (!limit) return bad_limit();
  // The same scope is used to read and to write the cursor, and it names the collection, as in
  // "list:topics".
  const std::string scope = "list:" + std::string(kind);
  CursorPosition after;
  if (const auto cursor = c.request.query_value("cursor"); cursor && !cursor->empty()) {
    const auto decoded = decode_cursor(*cursor, scope);
    if (!decoded) return bad_cursor();
    after = *decoded;
  }
  Json items = Json::array();
  std::string last;
  bool has_more = false;
  for (const auto& id : all_ids(c.state, kind)) {
    // Resuming by comparison rather than by looking up the last identifier means that paging goes
    // on even if that entry has since been removed.
    if (!after.id.empty() && id <= after.id) continue;
    Json entry = catalog_entry(c.state, *c.principal, kind, id);
    // A null entry is left out before the limit is checked, so it neither takes a place on the
    // page nor sets has_more.
    if (entry.is_null()) continue;
    // Tested before adding, so has_more is set only once a further entry has been found. With a
    // limit of 2, two entries give false and a third gives true.
    if (static_cast<std::int64_t>(items.size()) == *limit) {
      has_more = true;
      break;
    }
    items.push_back(std::move(entry));
    last = id;
  }
  Json json;
  // Counted before items is moved into the reply. A cursor saying 50 followed by a page of 50
  // gives 100.
  const auto given = after.number + static_cast<std::int64_t>(items.size());
  json["items"] = std::move(items);
  json["has_more"] = has_more;
  if (has_more) json["next_cursor"] = encode_cursor(scope, given, last);
  return json_reply(200, json.dump());
}

Response changes_page(RouteContext& c) {
  const auto kind = c.request.query_value("kind");
  // The kind comes from the caller here, unlike in list_page where the route fixes it, so it is
  // checked against the known ones first.
  if (!kind || std::find(std::begin(kKinds), std::end(kKinds), *kind) == std::end(kKinds)) {
    return error_reply(400, "invalid_request", "The kind is not valid.");
  }
  const auto limit = page_limit(c.request);
  if (!limit) return bad_limit();
  FakeState& state = c.state;
  const std::string scope = "changes:" + *kind;
  Json json;
  json["items"] = Json::array();
  const auto cursor = c.request.query_value("cursor");
  if (!cursor || cursor->empty()) {
    // Without a cursor the feed only tells where it stands now.
    json["cursor"] = encode_cursor(scope, state.revision);
    json["has_more"] = false;
    return json_reply(200, json.dump());
  }
  const auto position = decode_cursor(*cursor, scope);
  // A position in this feed is a revision alone, so a cursor that also carries an identifier is
  // refused.
  if (!position || !position->id.empty()) return bad_cursor();
  // A cursor exactly at the floor is still good; only one below it has expired, and the caller
  // then has to start over.
  if (position->number < state.changes_floor) {
    return error_reply(410, "mobile_sync_expired", "The changes cursor has expired.");
  }
  std::vector<std::pair<std::int64_t, std::string>> changes;
  for (const auto& [key, revision] : state.changed) {
    if (key.first == *kind && revision > position->number)
      changes.emplace_back(revision, key.second);
  }
  // Ordered by revision, so that cutting to the limit keeps the oldest changes and the next page
  // can go on from the last one given.
  std::sort(changes.begin(), changes.end());
  // Must be worked out before the resize, which would hide that anything was cut.
  const bool has_more = static_cast<std::int64_t>(changes.size()) > *limit;
  if (has_more) changes.resize(static_cast<std::size_t>(*limit));
  for (const auto& [revision, id] : changes) {
    Json item;
    item["id"] = id;
    // A null entry is kept here, unlike in list_page, so the caller still learns that this
    // identifier changed even when there is no value to show.
    item["value"] = catalog_entry(state, *c.principal, *kind, id);
    json["items"].push_back(std::move(item));
  }
  // With changes at 7, 9 and 12 and a limit of 2, the cursor is 9 and the next page gives 12. When
  // all fit, it moves to the current revision, past changes of other kinds as well.
  json["cursor"] = encode_cursor(scope, has_more ? changes.back().first : state.revision);
  json["has_more"] = has_more;
  return json_reply(200, json.dump());
}

Response get_topic(RouteContext& c) {
  const auto topic = c.state.topics.find(c.param("id"));
  if (topic == c.state.topics.end()) return error_reply(404, "not_found", "No such Topic.");
  // A Human may look at any Topic (the participant flag tells the rest); an
  // Agent only at the Topics its grant covers.
  if (c.principal->kind == PrincipalKind::agent &&
      !c.state.can_see_topic(*c.principal, topic->second)) {
    return error_reply(403, "forbidden", "This Topic is not available.");
  }
  return json_reply(200, topic_json(c.state, *c.principal, topic->second).dump());
}

Response get_dm(RouteContext& c) {
  const auto dm = c.state.conversations.find(c.param("id"));
  if (dm == c.state.conversations.end())
    return error_reply(404, "not_found", "No such conversation.");
  // Applies to Humans and Agents alike, unlike the check in get_topic. An unknown id has already
  // been answered with 404.
  if (!c.state.can_see_conversation(*c.principal, dm->second)) {
    return error_reply(403, "forbidden", "This conversation is not available.");
  }
  return json_reply(200, conversation_json(c.state, dm->second).dump());
}

Response leave_topic(RouteContext& c) {
  const auto topic = c.state.topics.find(c.param("id"));
  if (topic == c.state.topics.end()) return error_reply(404, "not_found", "No such Topic.");
  // erase both tests for membership and ends it: a count of 0 means the caller was not in the
  // Topic, so leaving twice gives 403 the second time.
  if (topic->second.participants.erase(c.principal->id) == 0) {
    return error_reply(403, "forbidden", "Not a participant of this Topic.");
  }
  topic->second.updated_at = now_text();
  // Records the change under the kind and identifier that the changes feed looks up; without it
  // clients following the feed would not hear of the new participants.
  c.state.touch("topics", topic->first);
  return json_reply(200, topic_json(c.state, *c.principal, topic->second).dump());
}

Response clear_dm(RouteContext& c) {
  const auto dm = c.state.conversations.find(c.param("id"));
  if (dm == c.state.conversations.end())
    return error_reply(404, "not_found", "No such conversation.");
  if (!c.state.can_see_conversation(*c.principal, dm->second)) {
    return error_reply(403, "forbidden", "This conversation is not available.");
  }
  // Only the mark moves; no message is erased here. It is set to the last sequence given out in
  // the conversation, so messages that come later lie above it.
  dm->second.cleared_through_sequence = c.state.last_sequence[dm->first];
  dm->second.updated_at = now_text();
  c.state.touch("conversations", dm->first);
  return no_content();
}

}  // namespace

// The names in braces are what the handlers pass to param(), so the two must agree. Leaving is for
// Humans only, as it removes the caller from the participants; the other routes here take any
// signed-in caller and leave finer checks to the handlers.
void add_list_routes(Router& router) {
  router.add("GET", "/v1/topics", Access::signed_in,
             [](RouteContext& c) { return list_page(c, "topics"); });
  router.add("GET", "/v1/dm", Access::signed_in,
             [](RouteContext& c) { return list_page(c, "conversations"); });
  router.add("GET", "/v1/friends", Access::signed_in,
             [](RouteContext& c) { return list_page(c, "friends"); });
  router.add("GET", "/v1/agent/connections", Access::signed_in,
             [](RouteContext& c) { return list_page(c, "grants"); });
  router.add("GET", "/v1/mobile/changes", Access::signed_in, changes_page);
  router.add("GET", "/v1/topics/{id}", Access::signed_in, get_topic);
  router.add("GET", "/v1/dm/{id}", Access::signed_in, get_dm);
  router.add("POST", "/v1/topics/{id}/leave", Access::human, leave_topic);
  router.add("PUT", "/v1/dm/{id}/clear", Access::signed_in, clear_dm);
}

}  // namespace brackwen::fake_remote
