/*
 * Answers reads from the local projection store as JSON text. A Human's read of anything but a
 * kGrants list returns the snapshot text as stored. An Agent's read, or a kGrants list, first
 * needs the caller's actor id from its identity snapshot; an Agent whose id is in the removed
 * connection set is refused. A kGrants page is then edited in place by
 * annotate_agent_connection_items, within the same store operation that read it.
 */
#include "runtime/daemon/cached_read.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/timestamp.h"
#include "runtime/auth/principal.h"
#include "runtime/daemon/routes.h"
#include "runtime/projection/queries.h"
#include "runtime/projection/snapshot.h"
#include "runtime/records/identifiers.h"

namespace brackwen::daemon {

namespace asio = boost::asio;

namespace {

// Returned when the page has no items array, or when one of its items is not an object.
const LocalError kUnconfirmed("agent_management_unconfirmed", 502);

}  // namespace

// Fills in revocation times and recomputes the hidden flags. Items are changed one by one, so
// after an error the page may be half edited and must be discarded. Only a Human passes the first
// check, so an Agent's kGrants read ends in 401 here.
Result<void, LocalError> annotate_agent_connection_items(projection::ProjectionStore& store,
                                                         const auth::Principal& principal,
                                                         const std::string& owner_id,
                                                         nlohmann::json& page) {
  if (!auth::is_human(principal) || !records::is_prefixed_hex_id(owner_id, records::kUserPrefix)) {
    return fail(LocalError("unauthorized", 401));
  }
  auto items = page.find("items");
  if (items == page.end() || !items->is_array()) return fail(kUnconfirmed);
  projection::ConnectionGuard connection(store);
  if (!connection.ok()) return fail(projection_error_to_local(connection.error()));
  const projection::Connection& db = *connection;

  // Stays empty when the table does not exist, which is not an error: no item is then marked
  // hidden.
  std::set<std::string> hidden;
  auto has_hidden = projection::roster_hidden_table_exists(db);
  if (!has_hidden.ok()) return fail(LocalError("cache_error", 500));
  if (*has_hidden) {
    auto ids = projection::collect_hidden_connection_ids(db, principal.origin, owner_id);
    if (!ids.ok()) return fail(LocalError("cache_error", 500));
    hidden = std::move(*ids);
  }
  for (auto& item : *items) {
    if (!item.is_object()) return fail(kUnconfirmed);
    // The flag is only ever set to true below, so a value already in the page must go first or it
    // would survive.
    item.erase("hidden");
    auto id = item.find("id");
    const bool id_is_text = id != item.end() && id->is_string();
    auto revoked = item.find("revoked_at");
    // A missing revoked_at and a null one count alike; a value already present is never
    // overwritten.
    if ((revoked == item.end() || revoked->is_null()) && id_is_text) {
      auto stored =
          projection::read_legacy_revocation(db, principal.origin, id->get<std::string>());
      if (!stored.ok()) return fail(LocalError("cache_error", 500));
      if (*stored) item["revoked_at"] = **stored;
    }
    // Must follow the fill above, so that a revocation time just taken from the store counts. A
    // hidden id whose revoked_at is still null, or does not parse as a time, stays visible.
    if (!hidden.empty() && id_is_text && hidden.contains(item["id"].get<std::string>())) {
      auto at = item.find("revoked_at");
      if (at != item.end() && at->is_string() && json::parse_rfc3339(at->get<std::string>())) {
        item["hidden"] = true;
      }
    }
  }
  return {};
}

asio::awaitable<JsonTextResult> serve_cached_read(DaemonState& state,
                                                  const auth::Principal& principal,
                                                  projection::CachedRead read,
                                                  std::optional<std::string> query,
                                                  std::shared_ptr<const ClientPresence> client) {
  // A revocation held only in memory must reach the store before the cache
  // may answer for anyone.
  if (state.agents->revocations_unconfirmed()) {
    co_return fail(LocalError("revocation_unconfirmed", 503));
  }
  // The lambda borrows this coroutine's parameters, so it is awaited before they go out of scope.
  // The caller must keep state and principal alive until then.
  auto reading = state.store.run([&](projection::ProjectionStore& store) -> JsonTextResult {
    // Reads that queued behind a long store operation are not made for
    // clients that have left meanwhile.
    if (client_gone(client)) return fail(client_gone_error());
    auto text = projection::read_local_snapshot(store, principal, read, query);
    if (!text.ok()) return fail(projection_error_to_local(text.error()));

    const auto* list = std::get_if<projection::ListPageRead>(&read);
    const bool connections = list && list->kind == projection::CatalogKind::kGrants;
    const bool agent = auth::is_agent(principal);
    if (!connections && !agent) return std::move(text).value();

    // The checks below read stored JSON text, which the store has checked.
    nlohmann::json status;
    const auto* identity = std::get_if<projection::IdentityRead>(&read);
    // An Agent's own identity read already holds the actor, so its text is reused instead of read
    // twice.
    if (agent && identity && !identity->humans_only) {
      status = nlohmann::json::parse(*text, nullptr, false);
    } else {
      auto own = projection::read_local_snapshot(store, principal, projection::IdentityRead{},
                                                 std::nullopt);
      if (!own.ok()) return fail(projection_error_to_local(own.error()));
      status = nlohmann::json::parse(*own, nullptr, false);
    }
    // Points into status, which must outlive it. Text that fails to parse leaves it null and ends
    // in 401.
    const nlohmann::json* actor_id = nullptr;
    if (status.is_object()) {
      auto actor = status.find("actor");
      if (actor != status.end() && actor->is_object()) {
        auto id = actor->find("id");
        if (id != actor->end() && id->is_string()) actor_id = &*id;
      }
    }
    if (!actor_id) return fail(LocalError("unauthorized", 401));
    const std::string id = actor_id->get<std::string>();
    if (agent && state.agents->removed_connection_set_contains(principal.origin, id)) {
      return fail(LocalError("unauthorized", 401));
    }
    if (!connections) return std::move(text).value();
    nlohmann::json page = nlohmann::json::parse(*text, nullptr, false);
    if (auto annotated = annotate_agent_connection_items(store, principal, id, page);
        !annotated.ok()) {
      return fail(std::move(annotated).error());
    }
    return page.dump();
  });
  auto answer = co_await std::move(reading);
  co_return answer;
}

}  // namespace brackwen::daemon
