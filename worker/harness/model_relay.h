// The loopback model relay of one jcode turn: the guard every request passes
// first (the turn's secret path, the exact Host, no credential header, and a
// connection that the harness process itself opened), the model list, and
// the turn's one chat exchange with the configured provider.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "llm/endpoint.h"
#include "local-ipc/base/result.h"
#include "local-ipc/net/http_client.h"
#include "local-ipc/platform/process_id.h"
#include "local-ipc/platform/tcp_owner.h"
#include "worker/harness/relay_progress.h"
#include "worker/harness/relay_server.h"

namespace brackwen::worker::harness {

inline constexpr std::size_t kMaxChatRequest = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxProviderReply = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kRelayConnectTimeout = std::chrono::seconds(5);

// The relay's two routes under the turn's secret and the one Host it takes.
struct RelayRoutes {
  std::string chat_path;    // "/{secret}/v1/chat/completions"
  std::string models_path;  // "/{secret}/v1/models"
  std::string authority;    // "127.0.0.1:{port}"
};

RelayRoutes relay_routes(std::string_view path_secret, ipc::Ipv4Endpoint address);

enum class RelayRoute { kModels, kChat };

// The checks of the guard that look at the request head alone: GET on the
// models path or POST on the chat path, byte for byte, in origin form without
// a query; the first Host exactly the authority; none of "authorization",
// "proxy-authorization", "api-key", "cookie". None: 403.
std::optional<RelayRoute> guard_relay_head(const RelayRoutes& routes, std::string_view method,
                                           std::string_view target,
                                           const net::HttpHeaders& headers);

// Who may use the relay: the connection's client end must belong to the
// harness process. Replaceable only so that a benchmark can weigh it.
using OwnerCheck = std::function<bool(ipc::ProcessId, ipc::Ipv4Endpoint, ipc::Ipv4Endpoint)>;

struct RelayConfig {
  llm::ProviderConnection request;  // holds the provider key
  std::string path_secret;
  std::shared_ptr<RelayProgress> progress;
  std::shared_ptr<const PromptEntries> prompts;
  ipc::ProcessId owner_pid = 0;
  ipc::Ipv4Endpoint address;
  OwnerCheck owner_check = ipc::loopback_client_owned_by;
};

// The relay's request handler, to be served by a RelayServer on the
// listener bound at `config.address`. Fails only when the provider client
// cannot be built.
Result<RelayHandler, Error> start_model_relay(boost::asio::any_io_executor executor,
                                              RelayConfig config);

}  // namespace brackwen::worker::harness
