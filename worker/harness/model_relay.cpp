/*
 * Answers the child's model list and chat requests and forwards the chat to the configured
 * provider. start_model_relay gathers what a request needs in one shared RelayState; its handler
 * sends each request through guard_relay_request, which checks head and peer before choosing the
 * route. relay_chat checks and rewrites the body, exchange_with_provider sends it and checks the
 * reply, and the accepted reply goes back whole. Refusals carry a status alone: 400 for unusable
 * headers or body, 403 for a failed guard or check, 502 for a failed exchange.
 */
#include "worker/harness/model_relay.h"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "llm/chat_reply.h"
#include "llm/chat_request.h"
#include "llm/health.h"
#include "llm/peer_json.h"
#include "llm/provider_client.h"
#include "worker/harness/chat_checks.h"
#include "worker/harness/prompt_reference.h"

namespace brackwen::worker::harness {

namespace asio = boost::asio;

namespace {

// The provider's exchange has no deadline of its own: the turn's wait and
// its stop bound it.
constexpr std::chrono::milliseconds kProviderExchangeBound = std::chrono::hours(24);

constexpr std::string_view kEventStream = "text/event-stream";
constexpr std::string_view kJson = "application/json";

// Held through a shared_ptr by the handler and by each running request, so it lives until the last
// of them is done.
struct RelayState {
  RelayRoutes routes;
  llm::ProviderConnection request;
  CredentialList credentials;
  std::shared_ptr<RelayProgress> progress;
  std::shared_ptr<const PromptEntries> prompts;
  net::HttpClient client;
  ipc::ProcessId owner_pid = 0;
  ipc::Ipv4Endpoint address;
  OwnerCheck owner_check;
};

RelayResponse bare(int status) { return RelayResponse{status, "", ""}; }

// Compares names byte for byte, so callers pass them in lower case. The result points into
// `headers` and is null when the name is absent.
const std::string* first_header(const net::HttpHeaders& headers, std::string_view name) {
  for (const auto& [header, value] : headers) {
    if (header == name) return &value;
  }
  return nullptr;
}

std::string model_list(const std::string& model) {
  const nlohmann::json list = {
      {"data", nlohmann::json::array({{{"id", model}, {"object", "model"}}})}, {"object", "list"}};
  return list.dump();
}

// The provider's side of the exchange: its status word for the health file
// and, when accepted, the stream to hand back.
struct Exchange {
  // The default makes each plain Exchange{} below mean that the provider was unavailable and there
  // is nothing to hand back.
  llm::Status health = llm::Status::kUnavailable;
  std::optional<std::string> stream;
};

asio::awaitable<Exchange> exchange_with_provider(std::shared_ptr<RelayState> state,
                                                 std::string body) {
  const bool anthropic = state->request.format == llm::ProviderFormat::kAnthropic;
  // An Anthropic provider is asked for one whole JSON reply, which is turned into chat chunks
  // further down; the others are asked for the event stream itself.
  const std::string_view accept = anthropic ? kJson : kEventStream;
  net::HttpRequest request = llm::build_provider_request(state->request);
  if (anthropic) {
    std::optional<std::string> converted = llm::chat_request_to_anthropic(body);
    if (!converted) co_return Exchange{};
    body = std::move(*converted);
  }
  request.headers.emplace_back("content-type", std::string(kJson));
  request.headers.emplace_back("accept", std::string(accept));
  // The reply is checked as plain text, so compression is declined here and a reply that still
  // names a content encoding is refused below.
  request.headers.emplace_back("accept-encoding", "identity");
  request.body = std::move(body);
  auto sent = co_await state->client.send_streaming(std::move(request));
  if (!sent) co_return Exchange{};
  net::HttpStreamedResponse& response = *sent;
  // A 401 or 429 is recorded as kRejected, while a 302 or 503 falls through to the next test and
  // counts as unavailable.
  if (response.status >= 400 && response.status <= 499) {
    co_return Exchange{llm::Status::kRejected, std::nullopt};
  }
  if (response.status != 200) co_return Exchange{};
  if (!llm::has_media_type(response.headers, accept) ||
      llm::has_header(response.headers, "content-encoding")) {
    co_return Exchange{};
  }
  // A declared length that is unreadable or too large is refused before any of the body is read.
  // Without the header, read_body_limited alone keeps the limit.
  if (llm::has_header(response.headers, "content-length")) {
    const std::optional<std::uint64_t> length = llm::declared_length(response.headers);
    if (!length || *length > kMaxProviderReply) co_return Exchange{};
  }
  auto reply = co_await llm::read_body_limited(response.body, kMaxProviderReply);
  if (!reply) co_return Exchange{};
  std::string stream = std::move(*reply);
  if (anthropic) {
    std::optional<std::string> chunks =
        llm::anthropic_reply_to_chat_chunks(stream, state->request.model);
    // The converted text can be longer than the reply it came from, so the limit is applied again.
    if (!chunks || chunks->size() > kMaxProviderReply) co_return Exchange{};
    stream = std::move(*chunks);
  }
  // What goes back is the text this check returns, and only its acceptance makes the health
  // kConnected.
  std::optional<std::string> accepted =
      check_chat_reply(*state->progress, stream, state->credentials);
  if (!accepted) co_return Exchange{};
  co_return Exchange{llm::Status::kConnected, std::move(accepted)};
}

asio::awaitable<RelayResponse> relay_chat(std::shared_ptr<RelayState> state, RelayRequest request) {
  const std::string* content_type = first_header(request.headers, "content-type");
  if (content_type == nullptr || !llm::is_media_type(*content_type, kJson)) co_return bare(400);
  if (first_header(request.headers, "content-encoding") != nullptr) co_return bare(400);
  auto body = co_await request.read_body(kMaxChatRequest);
  if (!body) co_return bare(400);
  // Comes before parse_chat_request, so that the check sees the body as the provider will get it.
  // The size limit is passed again because the rewriting can lengthen the body.
  std::optional<std::string> swapped =
      inject_prompt_reference(*state->prompts, *body, kMaxChatRequest);
  if (!swapped) co_return bare(403);
  std::optional<std::string> checked =
      parse_chat_request(*state->progress, *swapped, state->request.model, state->credentials);
  if (!checked) co_return bare(403);
  Exchange exchange = co_await exchange_with_provider(state, std::move(*checked));
  // Saved before the answer is chosen, so failed exchanges are recorded too; requests refused
  // earlier leave the health as it was.
  llm::save_llm_health(state->request, exchange.health);
  if (!exchange.stream) co_return bare(502);
  co_return RelayResponse{200, std::string(kEventStream), std::move(*exchange.stream)};
}

asio::awaitable<RelayResponse> guard_relay_request(std::shared_ptr<RelayState> state,
                                                   RelayRequest request) {
  const std::optional<RelayRoute> route =
      guard_relay_head(state->routes, request.method, request.target, request.headers);
  if (!route) co_return bare(403);
  // Other local processes can connect to a loopback port as well, so a correct head is not enough:
  // the check gets the child's pid together with the connection's two ends.
  if (!state->owner_check(state->owner_pid, request.peer, state->address)) co_return bare(403);
  if (*route == RelayRoute::kModels) {
    co_return RelayResponse{200, std::string(kJson), model_list(state->request.model)};
  }
  co_return co_await relay_chat(std::move(state), std::move(request));
}

// Accepts tab and the bytes 0x20 to 0x7E. An empty value passes here but then fails the comparison
// with the authority.
bool is_visible_host(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

}  // namespace

RelayRoutes relay_routes(std::string_view path_secret, ipc::Ipv4Endpoint address) {
  const std::string prefix = "/" + std::string(path_secret) + "/v1/";
  const std::uint32_t a = address.address;
  return RelayRoutes{prefix + "chat/completions", prefix + "models",
                     std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
                         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF) + ":" +
                         std::to_string(address.port)};
}

std::optional<RelayRoute> guard_relay_head(const RelayRoutes& routes, std::string_view method,
                                           std::string_view target,
                                           const net::HttpHeaders& headers) {
  const std::string_view path = target.substr(0, target.find('?'));
  std::optional<RelayRoute> route;
  if (path == routes.models_path && method == "GET") route = RelayRoute::kModels;
  if (path == routes.chat_path && method == "POST") route = RelayRoute::kChat;
  if (!route) return std::nullopt;
  // The query was cut off only to find the route; a target such as the models path followed by
  // ?x=1 matches above and is refused here.
  if (!target.starts_with('/') || target.find('?') != std::string_view::npos) return std::nullopt;
  const std::string* host = first_header(headers, "host");
  // The host must equal the authority exactly, so localhost with the right port is refused.
  if (host == nullptr || !is_visible_host(*host) || *host != routes.authority) return std::nullopt;
  // The mere presence of one of these headers refuses the request, even with an empty value. The
  // provider request is built from the stored connection, not from what the child sends.
  for (const char* name : {"authorization", "proxy-authorization", "api-key", "cookie"}) {
    if (first_header(headers, name) != nullptr) return std::nullopt;
  }
  return route;
}

Result<RelayHandler, Error> start_model_relay(asio::any_io_executor executor, RelayConfig config) {
  auto client =
      llm::build_provider_client(std::move(executor), kRelayConnectTimeout, kProviderExchangeBound);
  if (!client) return fail(Error{"relay", "could not start the isolated Codex model relay"});
  auto state =
      std::make_shared<RelayState>(RelayState{relay_routes(config.path_secret, config.address),
                                              std::move(config.request),
                                              {},
                                              std::move(config.progress),
                                              std::move(config.prompts),
                                              std::move(*client),
                                              config.owner_pid,
                                              config.address,
                                              std::move(config.owner_check)});
  // Taken from the state because config.request has already been moved from; the braces above left
  // the list empty until now.
  state->credentials = {state->request.key};
  // The request coroutine receives its own copy of the pointer, so it does not depend on the
  // handler staying alive while it is suspended.
  return RelayHandler(
      [state](RelayRequest request) { return guard_relay_request(state, std::move(request)); });
}

}  // namespace brackwen::worker::harness
