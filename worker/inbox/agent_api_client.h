// The client of the remote Agent API: one identity, one shared transport and
// the Agent's authorization, and the one road every call takes (building,
// sending, classifying, reading the body within its cap). The authorization
// value never leaves this module: no error or diagnostic carries it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/net/http_client.h"
#include "worker/inbox/remote_error.h"

namespace brackwen::worker::inbox {

inline constexpr std::chrono::milliseconds kAgentApiConnectTimeout = std::chrono::seconds(2);
inline constexpr std::chrono::milliseconds kAgentApiRequestTimeout = std::chrono::seconds(5);

// Reply-body caps by operation.
inline constexpr std::size_t kJsonReplyCap = 65536;
inline constexpr std::size_t kEventsPageCap = 66560;
inline constexpr std::size_t kHeartbeatReplyCap = 1024;

// Who the client speaks for; never changed once built, shared by every
// record that belongs to it.
struct AgentIdentity {
  std::string api_origin;  // canonical, never ends in "/"
  std::string user_id;
  std::string connection_id;
  std::string topic_id;

  bool operator==(const AgentIdentity&) const = default;
};

class AgentApiClient {
 public:
  AgentApiClient(std::shared_ptr<const AgentIdentity> identity,
                 std::shared_ptr<net::HttpClient> http, std::string authorization);

  const AgentIdentity& identity() const { return *identity_; }
  const std::shared_ptr<const AgentIdentity>& shared_identity() const { return identity_; }
  net::HttpClient& transport() const { return *http_; }

 private:
  friend class AgentApiRequest;
  std::shared_ptr<const AgentIdentity> identity_;
  std::shared_ptr<net::HttpClient> http_;
  std::string authorization_;
};

// A request under construction; sending it consumes it.
class AgentApiRequest {
 public:
  AgentApiRequest(const AgentApiClient& client, std::string method, std::string path);

  // Form-encoded, in the order added.
  AgentApiRequest& query(std::string name, std::string value);
  AgentApiRequest& timeout(std::chrono::milliseconds limit);
  // Compact JSON text, sent as "application/json".
  AgentApiRequest& json_body(std::string text);
  // After the three fixed headers, in the order added.
  AgentApiRequest& header(std::string name, std::string value);

  const AgentApiClient& client() const { return client_; }
  // The request as the transport sends it.
  net::HttpRequest http_request() const;

 private:
  AgentApiClient client_;
  std::string method_;
  std::string path_;
  std::vector<std::pair<std::string, std::string>> query_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<std::string> body_;
  net::HttpHeaders extra_headers_;
};

AgentApiRequest build_agent_api_request(const AgentApiClient& client, std::string method,
                                        std::string path);

// A reply that passed the head checks; its body is still unread.
struct AgentApiReply {
  int status = 0;
  net::HttpHeaders headers;
  net::HttpBodyReader body;
};

boost::asio::awaitable<Result<AgentApiReply, RemoteError>> send_agent_api_request(
    AgentApiRequest request, AgentApiOperation operation);

// For the calls whose success has no body: any declared length but 0, or
// any body byte, fails.
boost::asio::awaitable<Result<void, RemoteError>> send_agent_api_write(AgentApiRequest request,
                                                                       AgentApiOperation operation);

// The JSON media type, then the cap on the declared length before any byte
// is read and on every piece; the body text is returned unparsed.
boost::asio::awaitable<Result<std::string, RemoteError>> read_json_reply_text(
    AgentApiReply reply, AgentApiOperation operation, std::size_t cap);

// Sends, reads within the cap and parses with `parse` (a reader of the
// records' module); any reading failure is the operation's protocol failure.
template <class Parse>
boost::asio::awaitable<
    Result<typename std::invoke_result_t<Parse, std::string_view>::value_type, RemoteError>>
fetch_json(AgentApiRequest request, AgentApiOperation operation, std::size_t cap, Parse parse) {
  using Record = typename std::invoke_result_t<Parse, std::string_view>::value_type;
  auto reply = co_await send_agent_api_request(std::move(request), operation);
  if (!reply) co_return fail(reply.error());
  auto text = co_await read_json_reply_text(std::move(*reply), operation, cap);
  if (!text) co_return fail(text.error());
  auto record = parse(std::string_view(*text));
  if (!record) co_return fail(protocol_failure(operation));
  Record value = std::move(*record);
  co_return value;
}

}  // namespace brackwen::worker::inbox
