// The remote calls of Agent management made as the signed-in Human (and the
// one credential probe made as the Agent), with the rules every reply must
// meet: an answer counts only when it proves its actor, and any outcome that
// is not a clear answer is "agent_management_unconfirmed", never a failure
// of the action. None of these takes a lock or writes a file; deadlines
// beyond the one of each request are the caller's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "local-ipc/base/result.h"
#include "local-ipc/clock.h"
#include "local-ipc/net/http_client.h"
#include "runtime/agents/agents_error.h"
#include "runtime/auth/principal.h"
#include "runtime/records/enrollment_grants.h"
#include "runtime/records/identity.h"

namespace brackwen::agents {

// One remote request of Agent management; also the whole of the settings,
// hide and removal confirmations and of each grant check.
inline constexpr std::chrono::seconds kRemoteDeadline{6};
inline constexpr std::size_t kReplyBodyLimit = 67'108'864;
inline constexpr std::size_t kConnectionsPageItems = 100;
inline constexpr std::size_t kCursorLimit = 1024;

struct RemoteContext {
  std::shared_ptr<net::HttpClient> client;
  auth::Principal principal;
};

// A request as the Human: the origin and `path`, "Bearer" and the Human's
// token, "x-brackwen-expect-actor: human", "accept: application/json", a
// JSON body when given, and the per-request deadline.
net::HttpRequest human_request(const RemoteContext& context, std::string method, std::string path);

// The value of a reply header that occurs exactly once as visible ASCII.
std::optional<std::string> single_header(const net::HttpHeaders& headers, std::string_view name);

// Expected "human": a 401 whose error code is "unauthorized" is 401
// "unauthorized". Otherwise the reply must carry "x-brackwen-actor" equal to
// `expected`, whatever its status, else "agent_management_unconfirmed".
Result<void, AgentsError> check_reply_actor(const net::HttpResponse& reply,
                                            std::string_view expected);

// Sends a prepared request; a transport failure is "agent_management_unconfirmed".
boost::asio::awaitable<Result<net::HttpResponse, AgentsError>> send_remote(
    const RemoteContext& context, net::HttpRequest request);

// GET, DELETE and the like as the Human; for "/v1/agent/connections" the
// query "limit=100" and, with a cursor, "cursor". 401 "unauthorized", 502
// without the Human actor, 404 "connection_not_found" when the service says
// so; any other reply comes back for the caller to judge.
boost::asio::awaitable<Result<net::HttpResponse, AgentsError>> list_agent_connections_page(
    const RemoteContext& context, std::string method, std::string path,
    std::optional<std::string> cursor = std::nullopt);

// A 200 reply read as an Identity; anything else is unconfirmed.
Result<records::Identity, AgentsError> read_identity_reply(const net::HttpResponse& reply);

// The signed-in Human's user identifier, from GET /v1/agent/status.
boost::asio::awaitable<Result<std::string, AgentsError>> fetch_agent_status(
    const RemoteContext& context);

// The Topic must be open and the Human a participant.
boost::asio::awaitable<Result<void, AgentsError>> check_enrollment_topic(
    const RemoteContext& context, std::string topic_id);

// The Human's connection with this identifier, found by paging the
// connections; none when no page lists it.
boost::asio::awaitable<Result<std::optional<records::Grant>, AgentsError>> find_connection_grant(
    const RemoteContext& context, std::string connection_id);
// The same scan read with the enrollment members; 404 "connection_not_found"
// when no page lists it.
boost::asio::awaitable<Result<records::EnrollmentGrant, AgentsError>> find_enrollment_connection(
    const RemoteContext& context, std::string connection_id);

// Which check a connection must pass before a route acts on it.
enum class ConfirmKind { kSettings, kHide, kRemove };

struct ConfirmedConnection {
  std::string api_origin;
  std::string owner_id;
  std::string connection_id;
};

// The remote side of the settings, hide and removal routes: the owner from
// the service, then the connection neither revoked nor expired (settings),
// revoked (hide), or revoked now by DELETE answered 204 (remove).
boost::asio::awaitable<Result<ConfirmedConnection, AgentsError>> confirm_connection_revoked(
    const RemoteContext& context, ConfirmKind kind, std::string connection_id, const Clock& clock);

}  // namespace brackwen::agents
