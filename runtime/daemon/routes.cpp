#include "runtime/daemon/routes.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "local-ipc/platform/process_id.h"
#include "runtime/agents/held_roster.h"
#include "runtime/daemon/background_sync.h"
#include "runtime/projection/store.h"

namespace brackwen::daemon {

namespace asio = boost::asio;

LocalResponse json_response(std::string body) {
  LocalResponse response;
  response.status = 200;
  response.set_header("content-type", "application/json");
  response.body = std::move(body);
  return response;
}

std::string make_daemon_identity() {
  // boost::uuids::random_generator draws from the system's random source
  // (getrandom) and sets the version-4 and variant bits.
  const std::string instance = boost::uuids::to_string(boost::uuids::random_generator()());
  nlohmann::json identity = {
      {"version", build::kVersion}, {"protocol", 1},
      {"instance", instance},       {"pid", static_cast<std::uint32_t>(ipc::current_process_id())},
      {"managed_enrollment", true},
  };
  return identity.dump();  // std::map keys: sorted, compact
}

namespace {

// A store that cannot answer counts as a refusal: the profile is simply not
// kept live.
bool refused_by_store(projection::ProjectionStore& store, const auth::Principal& principal) {
  auto denied = projection::check_profile_not_denied(store, principal);
  return !denied.ok() || *denied;
}

}  // namespace

asio::awaitable<void> keep_profile_live(DaemonState& state, auth::Principal principal, bool wake) {
  // A profile already live is renewed without a hop to the pool: this runs
  // on every cached read.
  if (state.live_profiles.renew_live_profile(principal, wake)) co_return;
  auto checking = state.store.run(
      [&](projection::ProjectionStore& store) -> Result<bool, projection::StoreError> {
        return refused_by_store(store, principal);
      });
  auto refused = co_await std::move(checking);
  if (!refused.ok() || *refused) co_return;
  state.live_profiles.register_live_profile(principal, wake,
                                            [](const auth::Principal&) { return false; });
}

asio::awaitable<RouteResult> serve_runtime_bindings_route(DaemonState& state, std::string_view path,
                                                          std::string api_base) {
  auto answer = state.agents->with_roster([&](const std::optional<records::Inventory>& roster) {
    return agents::runtime_bindings_answer(roster, path, api_base);
  });
  if (!answer.ok()) co_return fail(agents_error_to_local(std::move(answer).error()));
  co_return json_response(answer->get().dump());
}

asio::awaitable<JsonTextResult> serve_sync_route(std::shared_ptr<DaemonState> state,
                                                 const auth::Principal& principal,
                                                 std::shared_ptr<const ClientPresence> client) {
  auto report = co_await sync_profile_guarded(state, principal, std::move(client));
  if (!report.ok()) co_return report;
  co_await keep_profile_live(*state, principal, false);
  co_return report;
}

}  // namespace brackwen::daemon
