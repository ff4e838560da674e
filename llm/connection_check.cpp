/*
 * Sends one small chat request to a provider and turns the answer into a status. Both protocols
 * share one path: the request is written in chat form and converted for Anthropic, whose reply is
 * converted back, so one chunk parser judges both. The surrounding check builds the client, sends,
 * stores the outcome, reloads the settings and compares them with what was tested, in that order.
 */
#include "llm/connection_check.h"

#include <nlohmann/json.hpp>

#include "llm/chat_reply.h"
#include "llm/chat_request.h"
#include "llm/chat_stream_check.h"
#include "llm/health.h"
#include "llm/provider_client.h"
#include "local-ipc/run_blocking.h"

namespace brackwen::llm {

namespace {

constexpr int kTestMaxTokens = 256;
constexpr char kTestPrompt[] = "Reply with OK.";

}  // namespace

std::string connection_test_body(const std::string& model) {
  // nlohmann::json keeps members sorted, as every generic body we build.
  const nlohmann::json body = {
      {"max_completion_tokens", kTestMaxTokens},
      {"messages", nlohmann::json::array({{{"content", kTestPrompt}, {"role", "user"}}})},
      {"model", model},
      {"stream", true}};
  return body.dump();
}

boost::asio::awaitable<Status> test_provider_connection(net::HttpClient& client,
                                                        const ProviderConnection& connection) {
  const bool anthropic = connection.format == ProviderFormat::kAnthropic;
  std::string body = connection_test_body(connection.model);
  if (anthropic) {
    auto converted = chat_request_to_anthropic(body);
    if (!converted) co_return Status::kUnavailable;
    body = std::move(*converted);
  }
  // One value serves as the accept header and as the type the answer must carry, so a 200 with
  // another media type ends as kUnavailable.
  const std::string_view media_type = anthropic ? "application/json" : "text/event-stream";
  net::HttpRequest request = build_provider_request(connection);
  request.headers.emplace_back("content-type", "application/json");
  request.headers.emplace_back("accept", std::string(media_type));
  // Nothing here decodes a compressed body, so compression is declined and an answer with a
  // content-encoding header is refused.
  request.headers.emplace_back("accept-encoding", "identity");
  request.body = std::move(body);

  auto answer = co_await client.send_streaming(std::move(request));
  if (!answer) co_return Status::kUnavailable;
  // A refused answer is never read: dropping it drops its connection.
  if (answer->status >= 400 && answer->status <= 499) co_return Status::kRejected;
  if (answer->status != 200 || !has_media_type(answer->headers, media_type) ||
      has_header(answer->headers, "content-encoding")) {
    co_return Status::kUnavailable;
  }
  // This only saves reading a reply announced as too large; without a declared length the limit on
  // the read itself applies.
  if (const auto length = declared_length(answer->headers); length && *length > kCheckReplyLimit) {
    co_return Status::kUnavailable;
  }
  auto reply = co_await read_body_limited(answer->body, kCheckReplyLimit);
  if (!reply) co_return Status::kUnavailable;
  std::string text = std::move(*reply);
  if (anthropic) {
    auto chunks = anthropic_reply_to_chat_chunks(text, connection.model);
    // The limit is checked again because the converted text can differ in size from the reply.
    if (!chunks || chunks->size() > kCheckReplyLimit) co_return Status::kUnavailable;
    text = std::move(*chunks);
  }
  co_return parse_chat_chunk(text) ? Status::kConnected : Status::kUnavailable;
}

boost::asio::awaitable<Result<ModelStatus, CheckError>> finish_connection_check(
    std::filesystem::path config_dir, ProviderState state, boost::asio::any_io_executor executor,
    boost::asio::thread_pool& blocking) {
  if (!state.connection) co_return std::move(state.view);
  const ProviderConnection tested = std::move(*state.connection);
  Status outcome = Status::kUnavailable;
  // A client's TLS context reads the system's certificate store.
  auto building = ipc::run_blocking(blocking, [&] { return build_provider_client(executor); });
  if (auto client = co_await std::move(building)) {
    outcome = co_await test_provider_connection(*client, tested);
  }
  // Saving and loading share one job, so the reload cannot run ahead of the save.
  auto recording = ipc::run_blocking(blocking, [&] {
    save_llm_health(tested, outcome);
    return load_provider_state(config_dir);
  });
  ProviderState after = co_await std::move(recording);
  // Settings can change while the request is under way; the outcome then concerns a provider no
  // longer in force and is not returned.
  if (!after.connection ||
      provider_fingerprint(*after.connection) != provider_fingerprint(tested)) {
    co_return fail(CheckError::kSettingsChanged);
  }
  after.view.status = outcome;
  co_return std::move(after.view);
}

}  // namespace brackwen::llm
