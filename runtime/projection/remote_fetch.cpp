/*
 * Fetches JSON from the remote service with the principal's token and reports failures as
 * StoreError values. fetch_remote_text does the request and checks status, actor and size; the
 * guarded form first makes sure that the sync pass is still current. The remaining fetches wrap
 * one of these two and parse the text. An error from below passes through the wrappers unchanged,
 * so is_remote_error can still test a refusal's status and code there.
 */
#include "runtime/projection/remote_fetch.h"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "local-ipc/json/json_reader.h"
#include "local-ipc/local_api.h"
#include "local-ipc/net/form_query.h"
#include "local-ipc/net/http_client.h"
#include "runtime/auth/principal.h"

namespace brackwen::projection {

namespace {

// The first value of a response header, when every byte is visible ASCII or
// a tab.
std::optional<std::string> response_header_text(const net::HttpHeaders& headers,
                                                std::string_view name) {
  for (const auto& [key, value] : headers) {
    // Names are compared byte for byte, so the keys must arrive in the case used here, as with
    // "content-length" below.
    if (key != name) continue;
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

// The declared body length; none counts as 0, and a length past what 64 bits
// hold as the largest value.
std::uint64_t declared_length(const net::HttpHeaders& headers) {
  for (const auto& [key, value] : headers) {
    if (key != "content-length") continue;
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    // from_chars leaves `length` at 0 when the number is too large. Without this branch such a
    // header would look like no length and pass the size check.
    if (error == std::errc::result_out_of_range) return UINT64_MAX;
    return error == std::errc() ? length : 0;
  }
  return 0;
}

}  // namespace

std::string remote_url(std::string_view origin, std::string_view path, const RemoteQuery& query) {
  std::string url(origin);
  url += path;
  return net::with_form_query(std::move(url), query);
}

Result<void, StoreError> check_pass_generation(const SyncContext& context) {
  // The guard lives until the function returns, so the generation is compared under the sessions
  // lock and the lock is gone before a request starts.
  SessionsGuard sessions(*context.store);
  if (!sessions) return fail(sessions.error());
  return check_pass_current(*sessions, context.principal.profile_key, context.pass_generation);
}

bool is_remote_error(const StoreError& error, std::uint16_t status) {
  return error.kind == StoreErrorKind::kRemoteApi && error.remote_status == status;
}

bool is_remote_error(const StoreError& error, std::uint16_t status, std::string_view code) {
  return is_remote_error(error, status) && error.remote_code == code;
}

// The parameters are taken by value because the coroutine suspends: its frame owns them, whatever
// happens to the caller's arguments meanwhile.
boost::asio::awaitable<Result<std::string, StoreError>> fetch_remote_text(
    std::shared_ptr<RemoteClient> client, auth::Principal principal, std::string path,
    RemoteQuery query) {
  const std::string_view kind = auth::kind_name(principal);
  net::HttpRequest request;
  request.method = "GET";
  request.url = remote_url(principal.origin, path, query);
  request.headers.emplace_back("authorization", "Bearer " + principal.token);
  request.headers.emplace_back(ipc::kExpectActorHeader, std::string(kind));
  request.headers.emplace_back("accept", "application/json");
  request.timeout = kRemoteRequestDeadline;
  // The client follows no redirect, so the answer is always the request
  // URL's own: a redirect surfaces as its non-200 status below.
  auto sending = client->send_streaming(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return fail(StoreError::of(StoreErrorKind::kTransportFailure));
  // The body of a refusal is never read: however it arrives, the answer is
  // the status.
  if (response->status != 200) {
    co_return fail(
        StoreError::remote(static_cast<std::uint16_t>(response->status),
                           response_header_text(response->headers, ipc::kErrorCodeHeader)));
  }
  // A missing or unprintable actor header is an empty optional, which never equals the kind word,
  // so it is refused like a wrong one.
  if (response_header_text(response->headers, ipc::kActorHeader) != kind ||
      declared_length(response->headers) > kRemoteBodyLimit) {
    co_return fail(StoreError::invalid_response());
  }
  std::string body;
  for (;;) {
    auto reading = response->body.next_chunk();
    auto chunk = co_await std::move(reading);
    // Once the head has arrived, what fails is the body, the deadline
    // passing during it included.
    if (!chunk) co_return fail(StoreError::invalid_response());
    if (!*chunk) break;
    // The declared length may be absent or too small, so the bytes are counted as well. The body
    // never exceeds the limit, so the subtraction cannot wrap: with a limit of 10 and 8 bytes
    // held, a chunk of 2 fits and one of 3 is refused.
    if ((*chunk)->size() > kRemoteBodyLimit - body.size()) {
      co_return fail(StoreError::invalid_response());
    }
    body += **chunk;
  }
  // The end of the chunks alone does not prove a whole body; a text cut short must not reach the
  // parser.
  if (!response->body.body_complete()) co_return fail(StoreError::invalid_response());
  co_return body;
}

boost::asio::awaitable<Result<std::string, StoreError>> fetch_remote_text_guarded(
    SyncContext context, std::string path, RemoteQuery query) {
  // The check takes the sessions lock, which store work may hold across a
  // statement: it is no wait for an event loop.
  Result<void, StoreError> current;
  // With a worker pool the check runs there and this coroutine waits for it. The lambda may
  // capture `context` by reference because it stays in this frame until the await is over.
  if (context.blocking != nullptr) {
    auto checking =
        run_store_work(*context.blocking, [&] { return check_pass_generation(context); });
    current = co_await std::move(checking);
  } else {
    current = check_pass_generation(context);
  }
  // A pass that is no longer current ends here, before its token is sent.
  if (!current) co_return fail(std::move(current).error());
  auto fetching = fetch_remote_text(context.store->remote_client(), context.principal,
                                    std::move(path), std::move(query));
  co_return co_await std::move(fetching);
}

namespace {

// A fetch error keeps its own kind; text that does not parse counts as an invalid response.
Result<json::JsonValue, StoreError> parse_api_json(Result<std::string, StoreError> text) {
  if (!text) return fail(std::move(text).error());
  auto value = json::parse_json_value(*text);
  if (!value) return fail(StoreError::invalid_response());
  return std::move(value).value();
}

}  // namespace

// Takes a store and a principal instead of a SyncContext, so it belongs to no pass and checks no
// generation.
boost::asio::awaitable<Result<json::JsonValue, StoreError>> fetch_api_json(
    std::shared_ptr<ProjectionStore> store, auth::Principal principal, std::string path,
    RemoteQuery query) {
  auto fetching = fetch_remote_text(store->remote_client(), std::move(principal), std::move(path),
                                    std::move(query));
  auto text = co_await std::move(fetching);
  co_return parse_api_json(std::move(text));
}

boost::asio::awaitable<Result<json::JsonValue, StoreError>> fetch_api_json_guarded(
    SyncContext context, std::string path, RemoteQuery query) {
  auto fetching = fetch_remote_text_guarded(std::move(context), std::move(path), std::move(query));
  auto text = co_await std::move(fetching);
  co_return parse_api_json(std::move(text));
}

boost::asio::awaitable<Result<records::Recent, StoreError>> fetch_recent_threads(
    SyncContext context, std::string path, RemoteQuery query) {
  auto fetching = fetch_remote_text_guarded(std::move(context), std::move(path), std::move(query));
  auto text = co_await std::move(fetching);
  if (!text) co_return fail(std::move(text).error());
  // Reads straight into the typed record, so JSON of the wrong shape is refused here as an invalid
  // response.
  auto recent = records::read_recent(*text);
  if (!recent) co_return fail(StoreError::invalid_response());
  records::Recent value = std::move(recent).value();
  co_return value;
}

}  // namespace brackwen::projection
