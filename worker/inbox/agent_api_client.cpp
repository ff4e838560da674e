/*
 * Builds one call to the Agent API, sends it and turns the outcome into either a reply with an
 * unread body or a RemoteError. Chained setters fill in a request, which becomes a transport
 * request when it is sent. The reply head is then checked in a fixed order: authorization, actor,
 * status, error code. From there a write demands an empty body, while a read collects the text up
 * to a cap. The operation travels along because it decides the success status and how a failure is
 * reported.
 */
#include "worker/inbox/agent_api_client.h"

#include "local-ipc/local_api.h"
#include "local-ipc/net/form_query.h"
#include "worker/inbox/reply_rules.h"

namespace brackwen::worker::inbox {

namespace {

bool has_header(const net::HttpHeaders& headers, std::string_view name) {
  for (const auto& entry : headers) {
    if (entry.first == name) return true;
  }
  return false;
}

// A request the transport refuses as invalid counts as bad input; an unreadable or oversized
// response depends on the operation, as does any other failure.
RemoteError send_failure(const net::HttpError& error, AgentApiOperation operation) {
  switch (error.kind) {
    case net::HttpErrorKind::invalid_request:
      return {RemoteErrorKind::InvalidInput, 0};
    case net::HttpErrorKind::malformed_response:
    case net::HttpErrorKind::response_too_large:
      return protocol_failure(operation);
    default:
      return transport_failure(operation);
  }
}

}  // namespace

AgentApiClient::AgentApiClient(std::shared_ptr<const AgentIdentity> identity,
                               std::shared_ptr<net::HttpClient> http, std::string authorization)
    : identity_(std::move(identity)),
      http_(std::move(http)),
      authorization_(std::move(authorization)) {}

// Copies the client, which shares the identity and the transport, so both stay alive while the
// sending coroutine is suspended.
AgentApiRequest::AgentApiRequest(const AgentApiClient& client, std::string method, std::string path)
    : client_(client), method_(std::move(method)), path_(std::move(path)) {}

AgentApiRequest& AgentApiRequest::query(std::string name, std::string value) {
  query_.emplace_back(std::move(name), std::move(value));
  return *this;
}

AgentApiRequest& AgentApiRequest::timeout(std::chrono::milliseconds limit) {
  timeout_ = limit;
  return *this;
}

AgentApiRequest& AgentApiRequest::json_body(std::string text) {
  body_ = std::move(text);
  return *this;
}

AgentApiRequest& AgentApiRequest::header(std::string name, std::string value) {
  extra_headers_.emplace_back(std::move(name), std::move(value));
  return *this;
}

net::HttpRequest AgentApiRequest::http_request() const {
  net::HttpRequest request;
  request.method = method_;
  request.url = net::with_form_query(client_.identity().api_origin + path_, query_);
  request.headers = {{"authorization", client_.authorization_},
                     {"accept", "application/json"},
                     {std::string(ipc::kExpectActorHeader), "agent"}};
  // Tests whether a body was set, not its length: an empty text still sends the content type.
  if (body_) {
    request.headers.emplace_back("content-type", "application/json");
    request.body = *body_;
  }
  for (const auto& entry : extra_headers_) request.headers.push_back(entry);
  request.timeout = timeout_;
  return request;
}

AgentApiRequest build_agent_api_request(const AgentApiClient& client, std::string method,
                                        std::string path) {
  return AgentApiRequest(client, std::move(method), std::move(path));
}

boost::asio::awaitable<Result<AgentApiReply, RemoteError>> send_agent_api_request(
    AgentApiRequest request, AgentApiOperation operation) {
  // The path must begin with "/", or its first characters would run into the origin's host or
  // port. The size test comes first so that the index stays in range.
  net::HttpRequest http_request = request.http_request();
  // A path that cannot go on the wire is the caller's fault; nothing is sent.
  if (http_request.url.size() <= request.client().identity().api_origin.size() ||
      http_request.url[request.client().identity().api_origin.size()] != '/') {
    co_return fail(RemoteError{RemoteErrorKind::InvalidInput, 0});
  }
  auto sent = co_await request.client().transport().send_streaming(std::move(http_request));
  if (!sent) co_return fail(send_failure(sent.error(), operation));
  // The transport follows no redirect, so the reply always answers the URL
  // that was sent; a redirect status is classified below like any other.
  net::HttpStreamedResponse& response = *sent;
  // Comes before the actor check, so a 401 or 403 without the actor header is still Unauthorized.
  if (response.status == 401 || response.status == 403) {
    co_return fail(RemoteError{RemoteErrorKind::Unauthorized, 0});
  }
  // A missing header gives an empty optional, which differs from "agent" and fails too.
  if (single_header_text(response.headers, ipc::kActorHeader) !=
      std::optional<std::string>("agent")) {
    co_return fail(protocol_failure(operation));
  }
  if (response.status != success_status(operation)) {
    // The view points into code, which must outlive the classification; a missing header stays
    // distinct from an empty code.
    const auto code = single_header_text(response.headers, ipc::kErrorCodeHeader);
    std::optional<std::string_view> code_view;
    if (code) code_view = *code;
    co_return fail(classify_api_error(operation, response.status, code_view));
  }
  // Presence alone counts: a success with an empty error code fails as well.
  if (has_header(response.headers, ipc::kErrorCodeHeader)) {
    co_return fail(protocol_failure(operation));
  }
  AgentApiReply reply{response.status, std::move(response.headers), std::move(response.body)};
  co_return reply;
}

boost::asio::awaitable<Result<void, RemoteError>> send_agent_api_write(
    AgentApiRequest request, AgentApiOperation operation) {
  auto reply = co_await send_agent_api_request(std::move(request), operation);
  if (!reply) co_return fail(reply.error());
  const auto declared = declared_body_length(reply->headers);
  if (declared && *declared != 0) co_return fail(protocol_failure(operation));
  // One read is enough: an empty optional is the end of the body, and a piece or a read error
  // fails the write.
  auto piece = co_await reply->body.next_chunk();
  if (!piece || piece->has_value()) co_return fail(protocol_failure(operation));
  co_return Result<void, RemoteError>();
}

boost::asio::awaitable<Result<std::string, RemoteError>> read_json_reply_text(
    AgentApiReply reply, AgentApiOperation operation, std::size_t cap) {
  if (!reply_is_json(reply.headers)) co_return fail(protocol_failure(operation));
  const auto declared = declared_body_length(reply.headers);
  if (declared && *declared > cap) co_return fail(protocol_failure(operation));
  std::string body;
  for (;;) {
    auto piece = co_await reply.body.next_chunk();
    if (!piece) co_return fail(protocol_failure(operation));
    if (!piece->has_value()) break;
    // The body never exceeds the cap, so the subtraction cannot wrap. With a cap of 65536 and
    // 65000 bytes held, a piece of 537 bytes is refused before it is appended.
    if ((*piece)->size() > cap - body.size()) co_return fail(protocol_failure(operation));
    body += **piece;
  }
  co_return body;
}

}  // namespace brackwen::worker::inbox
