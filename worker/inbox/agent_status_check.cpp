/*
 * Turns an origin, a credential and three identifiers into an API client, in a local step and a
 * remote one. build_agent_api_client refuses malformed values as InvalidInput, then bundles the
 * identity, an HTTP client and the bearer value. check_agent_status calls it, sends a single
 * status request through the new client, and compares the receipt with the identity stored there.
 * A receipt that differs gives IdentityMismatch, while errors from the fetch are passed on as they
 * came.
 */
#include "worker/inbox/agent_status_check.h"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "local-ipc/identifiers.h"
#include "local-ipc/origin.h"
#include "worker/types/inbox_records.h"

namespace brackwen::worker::inbox {

namespace {

constexpr RemoteError kInvalidInput{RemoteErrorKind::InvalidInput, 0};

// These are the characters of a bearer token. Spaces, control characters and line breaks are
// refused, because the value is later appended to "Bearer " as it stands.
bool credential_byte(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~+/=").find(c) != std::string_view::npos;
}

bool origin_has_root_path(const std::string& canonical) {
  const auto url = boost::urls::parse_absolute_uri(canonical);
  if (!url) return false;
  const auto path = url->encoded_path();
  return path.empty() || path == "/";
}

}  // namespace

Result<AgentApiClient, RemoteError> build_agent_api_client(
    boost::asio::any_io_executor executor, std::string_view api_origin, std::string_view credential,
    std::string_view user_id, std::string_view connection_id, std::string_view topic_id) {
  auto origin = ipc::normalize_origin(api_origin);
  if (!origin || !origin_has_root_path(*origin)) return fail(kInvalidInput);
  if (!ipc::is_prefixed_hex_id(user_id, ipc::kUserPrefix) ||
      !ipc::is_prefixed_hex_id(connection_id, ipc::kAgentConnectionPrefix) ||
      !ipc::is_prefixed_hex_id(topic_id, ipc::kTopicPrefix)) {
    return fail(kInvalidInput);
  }
  // The empty case needs its own test, since all_of is true for an empty range. A credential of
  // exactly 512 bytes still passes.
  if (credential.empty() || credential.size() > kMaxCredentialBytes ||
      !std::all_of(credential.begin(), credential.end(), credential_byte)) {
    return fail(kInvalidInput);
  }
  net::HttpClientSettings settings;
  settings.connect_timeout = kAgentApiConnectTimeout;
  settings.total_timeout = kAgentApiRequestTimeout;
  auto http = net::HttpClient::create(std::move(executor), settings);
  if (!http) return fail(RemoteError{RemoteErrorKind::Transport, 0});
  // The identity is const and held by shared pointer, so it cannot be altered through the client
  // once the checks above have passed.
  auto identity = std::make_shared<const AgentIdentity>(AgentIdentity{
      std::move(*origin), std::string(user_id), std::string(connection_id), std::string(topic_id)});
  return AgentApiClient(std::move(identity), std::make_shared<net::HttpClient>(std::move(*http)),
                        "Bearer " + std::string(credential));
}

boost::asio::awaitable<Result<AgentApiClient, RemoteError>> check_agent_status(
    std::string_view api_origin, std::string_view credential, std::string_view user_id,
    std::string_view connection_id, std::string_view topic_id) {
  // Copies first: the views may not outlive the first suspension.
  const std::string origin_copy(api_origin);
  std::string credential_copy(credential);
  const std::string user_copy(user_id);
  const std::string connection_copy(connection_id);
  const std::string topic_copy(topic_id);
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = build_agent_api_client(executor, origin_copy, credential_copy, user_copy,
                                       connection_copy, topic_copy);
  std::fill(credential_copy.begin(), credential_copy.end(), '\0');
  if (!client) co_return fail(client.error());
  auto request = build_agent_api_request(*client, "GET", "/v1/agent/status");
  auto receipt = co_await fetch_json(std::move(request), AgentApiOperation::AgentStatus,
                                     kJsonReplyCap, wire::parse_agent_status_receipt);
  if (!receipt) co_return fail(receipt.error());
  const wire::AgentStatus& actor = receipt->actor;
  const AgentIdentity& identity = client->identity();
  bool scoped = true;
  // Each required scope must be in the receipt. Further scopes do no harm, and their order does
  // not matter.
  for (const std::string_view scope : kRequiredAgentScopes) {
    scoped =
        scoped && std::find(actor.scopes.begin(), actor.scopes.end(), scope) != actor.scopes.end();
  }
  if (actor.type != "agent" || actor.id != identity.connection_id ||
      actor.topic_id != identity.topic_id || !scoped) {
    co_return fail(RemoteError{RemoteErrorKind::IdentityMismatch, 0});
  }
  // The identity reference above points through the client, so it must not be used after this
  // move.
  AgentApiClient result = std::move(*client);
  co_return result;
}

}  // namespace brackwen::worker::inbox
