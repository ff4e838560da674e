// The HTTP side of talking to a model provider: the client with its short
// deadlines, the authentication headers, and reading an answer under a byte
// limit without ever collecting more.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "llm/endpoint.h"
#include "llm/provider.h"
#include "local-ipc/base/result.h"
#include "local-ipc/net/http_client.h"

namespace brackwen::llm {

inline constexpr std::chrono::milliseconds kProviderConnectTimeout = std::chrono::seconds(4);
inline constexpr std::chrono::milliseconds kProviderRequestTimeout = std::chrono::seconds(10);
inline constexpr char kAnthropicVersion[] = "2023-06-01";
// Test builds only: a file holding one more trusted root (PEM).
inline constexpr char kTestTlsRootFileEnv[] = "BRACKWEN_TEST_TLS_ROOT_FILE";

// No proxy, no redirect, 4 s to connect, 10 s for a whole request.
Result<net::HttpClient, Error> build_provider_client(boost::asio::any_io_executor executor);
// The same with other deadlines.
Result<net::HttpClient, Error> build_provider_client(boost::asio::any_io_executor executor,
                                                     std::chrono::milliseconds connect_timeout,
                                                     std::chrono::milliseconds total_timeout);

// The provider's authentication headers: a bearer "authorization" for
// OpenAI-style providers, "x-api-key" and "anthropic-version" for Anthropic.
void add_provider_headers(net::HttpRequest& request, ProviderFormat format, std::string_view key);

// A POST to the connection's endpoint with its authentication headers; the
// caller adds the body and its own headers.
net::HttpRequest build_provider_request(const ProviderConnection& connection);

// True when `content_type` holds only visible ASCII and tabs and its part
// before ";", trimmed, equals `media_type` ignoring ASCII case.
bool is_media_type(std::string_view content_type, std::string_view media_type);
// The same for the first "content-type" of an answer.
bool has_media_type(const net::HttpHeaders& headers, std::string_view media_type);
bool has_header(const net::HttpHeaders& headers, std::string_view name);
// The "content-length" the answer declares, when it declares a number.
std::optional<std::uint64_t> declared_length(const net::HttpHeaders& headers);

enum class BodyFailure { kTooLarge, kReadFailed };

// The whole body, or kTooLarge as soon as more than `limit` bytes arrive.
boost::asio::awaitable<Result<std::string, BodyFailure>> read_body_limited(
    net::HttpBodyReader& body, std::size_t limit);

}  // namespace brackwen::llm
