/*
 * Builds the HTTP client and the authenticated requests for a provider, and judges what comes
 * back. Header questions go through one case-insensitive lookup in which the first match counts.
 * The body is read chunk by chunk under a byte limit, and it is returned only when the reader
 * confirms that it is complete.
 */
#include "llm/provider_client.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "llm/white_space.h"

namespace brackwen::llm {

namespace {

// The pointer leads into `headers` and is valid only as long as that container is unchanged. Null
// means no such header, which callers must tell from a header with an empty value.
const std::string* first_header(const net::HttpHeaders& headers, std::string_view name) {
  for (const auto& [header, value] : headers) {
    if (ascii_iequals(header, name)) return &value;
  }
  return nullptr;
}

}  // namespace

Result<net::HttpClient, Error> build_provider_client(boost::asio::any_io_executor executor) {
  return build_provider_client(std::move(executor), kProviderConnectTimeout,
                               kProviderRequestTimeout);
}

Result<net::HttpClient, Error> build_provider_client(boost::asio::any_io_executor executor,
                                                     std::chrono::milliseconds connect_timeout,
                                                     std::chrono::milliseconds total_timeout) {
  net::HttpClientSettings settings;
  settings.connect_timeout = connect_timeout;
  settings.total_timeout = total_timeout;
#ifdef BRACKWEN_TEST_TLS_ROOTS
  if (const char* file = std::getenv(kTestTlsRootFileEnv); file != nullptr && *file != '\0') {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream pem;
    pem << in.rdbuf();
    // A file that did not open leaves the stream failed, so a wrong path is reported here instead
    // of showing up later as a failed handshake.
    if (!in) return fail(Error{"tls_failed", "the test root file cannot be read"});
    settings.tls.extra_test_root_pem = pem.str();
  }
#endif
  return net::HttpClient::create(std::move(executor), std::move(settings));
}

void add_provider_headers(net::HttpRequest& request, ProviderFormat format, std::string_view key) {
  if (format == ProviderFormat::kAnthropic) {
    request.headers.emplace_back("x-api-key", std::string(key));
    request.headers.emplace_back("anthropic-version", kAnthropicVersion);
  } else {
    request.headers.emplace_back("authorization", "Bearer " + std::string(key));
  }
}

net::HttpRequest build_provider_request(const ProviderConnection& connection) {
  net::HttpRequest request;
  request.method = "POST";
  request.url = connection.endpoint;
  add_provider_headers(request, connection.format, connection.key);
  return request;
}

bool is_media_type(std::string_view content_type, std::string_view media_type) {
  for (const char c : content_type) {
    // As an unsigned value, a byte from 0x80 up is a large number on every platform and fails the
    // upper bound. The loop covers the parameters after ";" too, so a control byte there also
    // refuses the value.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  // Without a ";" find gives npos and substr takes the whole value. "text/html ; charset=utf-8"
  // leaves "text/html " for the trim.
  const std::string_view type = content_type.substr(0, content_type.find(';'));
  return ascii_iequals(trim_white_space(type), media_type);
}

bool has_media_type(const net::HttpHeaders& headers, std::string_view media_type) {
  const std::string* value = first_header(headers, "content-type");
  return value != nullptr && is_media_type(*value, media_type);
}

bool has_header(const net::HttpHeaders& headers, std::string_view name) {
  return first_header(headers, name) != nullptr;
}

std::optional<std::uint64_t> declared_length(const net::HttpHeaders& headers) {
  const std::string* value = first_header(headers, "content-length");
  if (value == nullptr) return std::nullopt;
  std::uint64_t length = 0;
  // from_chars takes no sign or leading blank for an unsigned number and reports overflow as an
  // error. It stops at the first non-digit, so "12, 12" is caught by the comparison of `end` with
  // the end of the value.
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

boost::asio::awaitable<Result<std::string, BodyFailure>> read_body_limited(
    net::HttpBodyReader& body, std::size_t limit) {
  std::string bytes;
  for (;;) {
    auto chunk = co_await body.next_chunk();
    if (!chunk) co_return fail(BodyFailure::kReadFailed);
    // A successful result without a chunk marks the end of the stream; a failed result was handled
    // above.
    if (!*chunk) break;
    // Tested before appending, so `bytes` never outgrows `limit` and the subtraction cannot wrap.
    // With a limit of 10 and 8 bytes held, a chunk of 2 passes and one of 3 fails. Adding the
    // sizes instead could overflow.
    if ((*chunk)->size() > limit - bytes.size()) co_return fail(BodyFailure::kTooLarge);
    bytes += **chunk;
  }
  // The end of the chunks does not prove that the body arrived whole, so a shortened one becomes
  // kReadFailed rather than a result.
  if (!body.body_complete()) co_return fail(BodyFailure::kReadFailed);
  co_return bytes;
}

}  // namespace brackwen::llm
