/*
 * Builds the answer by joining the Human's cached grants with the roster a worker command prints.
 * The cache is read on both sides of the worker run: the first reading fixes the owner and decides
 * whether to run the worker at all, the second must name the same owner and supplies the ids that
 * filter the roster. Entries that pass go into sorted maps, from which one closure shapes either
 * answer.
 */
#include "runtime/agents/agent_list.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "local-ipc/json/timestamp.h"
#include "local-ipc/worker_protocol.h"
#include "runtime/agents/agent_store.h"
#include "runtime/agents/held_roster.h"
#include "runtime/agents/reconcile.h"
#include "runtime/agents/removed_connections.h"
#include "runtime/agents/worker_runner.h"

namespace brackwen::agents {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using projection::ProjectionStore;

namespace {

// Keys in sorted order, as every map the Daemon builds.
Json sorted_object(const std::map<std::string, Json>& members) {
  // The ordered JSON type keeps insertion order, so filling it from a std::map gives the sorting:
  // ids "b" and "a" come out as "a", "b".
  Json object = Json::object();
  for (const auto& [key, value] : members) object[key] = value;
  return object;
}

struct OwnerAndGrants {
  std::string owner;
  std::set<std::string> grant_ids;
};

asio::awaitable<Result<OwnerAndGrants, AgentsError>> read_owner_and_grants(
    const projection::StoreGateway& store, const auth::Principal& principal) {
  // Both reads share one gateway hop, and the grant query needs the owner found by the first.
  auto reading = store.run([&](ProjectionStore& db) -> Result<OwnerAndGrants, AgentsError> {
    auto owner = cached_human_owner_id(db, principal);
    if (!owner.ok()) return fail(std::move(owner).error());
    auto ids = read_cached_grant_ids(db, principal, *owner);
    if (!ids.ok()) return fail(std::move(ids).error());
    return OwnerAndGrants{std::move(*owner), std::move(*ids)};
  });
  auto read = co_await std::move(reading);
  co_return read;
}

}  // namespace

asio::awaitable<Result<Json, AgentsError>> serve_agent_list(std::shared_ptr<AgentsState> agents,
                                                            projection::StoreGateway store,
                                                            auth::Principal principal,
                                                            bool inspector) {
  auto first = co_await read_owner_and_grants(store, principal);
  if (!first.ok()) co_return fail(std::move(first).error());
  const std::string owner = first->owner;
  std::map<std::string, Json> settings;
  std::map<std::string, Json> workspaces;
  // Captures the maps by reference and reads them when called, so the same closure serves the
  // early empty answer and the filled one.
  auto answer = [&]() -> Json {
    if (!inspector) return sorted_object(settings);
    Json both = Json::object();
    both["settings"] = sorted_object(settings);
    both["workspaces"] = sorted_object(workspaces);
    return both;
  };
  // Without grants no roster entry could pass the filter below, so no worker is started. The list
  // answers {}, the inspector two empty objects.
  if (first->grant_ids.empty()) co_return answer();

  std::vector<std::string> args = worker_arguments(ipc::WorkerCommand::kRoster);
  // The roster filter is a pair: origin and owner are given together or not at all.
  if (inspector) {
    args.push_back(principal.origin);
    args.push_back(owner);
  }
  auto ran = co_await run_worker_command(agents->blocking(), agents->launcher(), std::move(args),
                                         std::nullopt);
  const AgentsError unavailable(AgentsErrorCode::kAgentSettingsUnavailable);
  if (!ran.ok()) co_return fail(unavailable);
  auto roster = read_worker_roster(*ran);
  if (!roster.ok()) co_return fail(unavailable);

  // The signed-in Human may have changed while the worker ran.
  auto second = co_await read_owner_and_grants(store, principal);
  if (!second.ok()) co_return fail(std::move(second).error());
  if (second->owner != owner) co_return fail(AgentsError(AgentsErrorCode::kUnauthorized));
  const std::set<std::string>& grant_ids = second->grant_ids;

  // Taken once, so that the inspector entries of one answer are built against the same moment.
  const json::Timestamp now = json::Timestamp::from_sys_time(agents->clock().now_utc());
  for (const records::WorkerEntry& entry : roster->entries) {
    if (entry.base != principal.origin || !grant_ids.contains(entry.id)) continue;
    if (inspector) {
      auto looking =
          store.run([&](ProjectionStore& db) -> Result<std::optional<records::Grant>, AgentsError> {
            auto removed = is_connection_removed(agents->removed(), db, principal.origin, entry.id);
            if (!removed.ok()) return fail(std::move(removed).error());
            // An empty grant, whether the connection was removed or has no cached row, leaves out
            // only the workspace; the settings step below does not depend on it.
            if (*removed) return std::optional<records::Grant>();
            return read_cached_grant(db, principal, entry.id);
          });
      auto grant = co_await std::move(looking);
      if (!grant.ok()) co_return fail(std::move(grant).error());
      if (*grant) {
        if (auto built = build_agent_inspector_entry(entry, owner, **grant, now)) {
          workspaces[entry.id] = built->get();
        }
      }
    }
    // Absent and JSON null settings are treated alike: the id gets no key in the settings object.
    if (entry.settings && !entry.settings->get().is_null()) {
      settings[entry.id] = entry.settings->get();
    }
  }
  co_return answer();
}

}  // namespace brackwen::agents
