// The one shared record of a running Daemon.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "local-ipc/clock.h"
#include "runtime/agents/agents_state.h"
#include "runtime/daemon/live_profiles.h"
#include "runtime/daemon/principal_memo.h"
#include "runtime/projection/store_gateway.h"

namespace brackwen::net {
class HttpClient;
}

namespace brackwen::daemon {

struct DaemonState {
  DaemonState(agents::WorkerLauncher launcher, std::string identity_json,
              std::shared_ptr<projection::ProjectionStore> projection_store,
              std::shared_ptr<net::HttpClient> http_client, boost::asio::thread_pool& blocking_pool,
              const Clock& time)
      : agents(std::make_shared<agents::AgentsState>(std::move(launcher), time, blocking_pool)),
        identity(std::move(identity_json)),
        store(std::move(projection_store), blocking_pool),
        http(std::move(http_client)),
        blocking(blocking_pool),
        clock(time),
        live_profiles(time) {}

  // Shared with the reconcile passes and the shutdown, which may outlive a
  // request.
  std::shared_ptr<agents::AgentsState> agents;
  // The DaemonIdentity, serialised once at start.
  const std::string identity;
  // The cache, reached only through its gateway on the blocking pool.
  projection::StoreGateway store;
  // The one client for the remote service, shared with the store's sync.
  std::shared_ptr<net::HttpClient> http;
  // Other blocking work (session and model files, starting and ending
  // workers); the store's work goes through `store`.
  boost::asio::thread_pool& blocking;
  const Clock& clock;
  LiveProfileRegistry live_profiles;
  PrincipalMemo principals;
};

// The identity answered by GET /local/v1/info: compact JSON with the keys in
// sorted order and a fresh version-4 UUID as "instance".
std::string make_daemon_identity();

}  // namespace brackwen::daemon
