#include "local-ipc/net/http_client.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/optional/optional.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <tuple>

#include "local-ipc/net/run_on.h"

namespace brackwen::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Largest status line plus headers accepted.
constexpr std::uint32_t kMaxResponseHead = 256 * 1024;

std::string_view http_error_code(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::invalid_request:
      return "invalid_request";
    case HttpErrorKind::connect_failed:
      return "connect_failed";
    case HttpErrorKind::tls_failed:
      return "tls_failed";
    case HttpErrorKind::timeout:
      return "timeout";
    case HttpErrorKind::transport_failed:
      return "transport_failed";
    case HttpErrorKind::response_truncated:
      return "response_truncated";
    case HttpErrorKind::response_too_large:
      return "response_too_large";
    case HttpErrorKind::malformed_response:
      return "malformed_response";
  }
  return "transport_failed";
}

namespace {

struct PoolKey {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;

  bool operator<(const PoolKey& other) const {
    return std::tie(scheme, host, port) < std::tie(other.scheme, other.host, other.port);
  }
};

struct IdleConnection {
  std::uint64_t id = 0;
  std::unique_ptr<ByteStream> stream;
  std::unique_ptr<asio::steady_timer> timer;
};

// Where the request goes and what its first line and Host header say.
struct Target {
  Endpoint endpoint;
  std::string host_header;
  std::string path_and_query;
};

HttpError error(HttpErrorKind kind, std::string message, bool request_sent = false,
                bool head_received = false) {
  return HttpError{kind, std::move(message), request_sent, head_received};
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A header value must not end the header line early or carry control bytes
// other than tab.
bool is_field_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<Target, HttpError> parse_target(const std::string& url) {
  auto invalid = [&](std::string_view why) {
    return fail(
        error(HttpErrorKind::invalid_request, "cannot send to this URL: " + std::string(why)));
  };
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return invalid("not an absolute URL");
  const boost::urls::url_view& u = *parsed;
  Target target;
  const std::string scheme = lower(u.scheme());
  if (scheme != "http" && scheme != "https") return invalid("the scheme is not http or https");
  target.endpoint.scheme = scheme;
  if (u.has_userinfo()) return invalid("it carries user information");

  std::string host_text;
  switch (u.host_type()) {
    case boost::urls::host_type::name:
    case boost::urls::host_type::ipv4:
      if (u.encoded_host().find('%') != boost::core::string_view::npos) {
        return invalid("the host is percent-encoded");
      }
      target.endpoint.host = std::string(u.encoded_host());
      host_text = target.endpoint.host;
      break;
    case boost::urls::host_type::ipv6:
      target.endpoint.host = u.host_ipv6_address().to_string();
      host_text = "[" + target.endpoint.host + "]";
      break;
    default:
      return invalid("the host is not a name or an IP address");
  }
  if (target.endpoint.host.empty()) return invalid("the host is empty");

  // Boost.URL wraps ports above 65535, so the digits are read here.
  const std::uint16_t default_port = scheme == "https" ? 443 : 80;
  target.endpoint.port = default_port;
  const boost::core::string_view port_text = u.port();
  if (u.has_port() && !port_text.empty()) {
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return invalid("the port is not a number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return invalid("the port is out of range");
    }
    if (port == 0) return invalid("the port is zero");
    target.endpoint.port = static_cast<std::uint16_t>(port);
  }
  target.host_header = host_text;
  if (target.endpoint.port != default_port) {
    target.host_header += ":" + std::to_string(target.endpoint.port);
  }

  target.path_and_query = std::string(u.encoded_path());
  if (target.path_and_query.empty()) target.path_and_query = "/";
  if (u.has_query()) {
    target.path_and_query += "?";
    target.path_and_query += std::string(u.encoded_query());
  }
  return target;
}

Result<http::request<http::string_body>, HttpError> build_request(HttpRequest& request,
                                                                  const Target& target) {
  if (!is_token(request.method)) {
    return fail(error(HttpErrorKind::invalid_request, "the method is not a valid token"));
  }
  http::request<http::string_body> message;
  try {
    message.version(11);
    message.method_string(request.method);
    message.target(target.path_and_query);
    const auto has = [&](std::string_view name) {
      return std::any_of(request.headers.begin(), request.headers.end(),
                         [&](const auto& header) { return iequals(header.first, name); });
    };
    if (!has("host")) message.insert(http::field::host, target.host_header);
    for (const auto& [name, value] : request.headers) {
      if (!is_token(name)) {
        return fail(error(HttpErrorKind::invalid_request, "a header name is not a valid token"));
      }
      if (!is_field_value(value)) {
        return fail(error(HttpErrorKind::invalid_request,
                          "the value of header \"" + lower(name) + "\" holds control characters"));
      }
      message.insert(name, value);
    }
    if (!has("accept")) message.insert(http::field::accept, "*/*");
    // The framing of the body is the client's alone.
    message.erase(http::field::content_length);
    message.erase(http::field::transfer_encoding);
    message.body() = std::move(request.body);
    message.prepare_payload();
  } catch (const std::exception& e) {
    return fail(error(HttpErrorKind::invalid_request,
                      std::string("the request cannot be framed: ") + e.what()));
  }
  return message;
}

// Collects an answer as it arrives: Beast's own fields container would group
// repeated names together, while the caller gets the headers in wire order.
class ResponseReader final : public http::basic_parser<false> {
 public:
  ResponseReader(std::size_t max_body, bool is_head) {
    header_limit(kMaxResponseHead);
    body_limit(static_cast<std::uint64_t>(max_body));
    // The answer to HEAD announces a length but carries no body.
    if (is_head) skip(true);
  }

  int status = 0;
  HttpHeaders headers;
  std::string body;

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int,
                       error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_response_impl(int code, beast::string_view, int, error_code&) override { status = code; }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    headers.emplace_back(lower(name), std::string(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The body limit has already refused a longer announced length.
    if (length) body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view bytes, error_code&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view bytes, error_code&) override {
    body.append(bytes.data(), bytes.size());
    return bytes.size();
  }
  void on_finish_impl(error_code&) override {}
};

bool is_parse_error(const error_code& ec) {
  return ec.category() == error_code(http::error::bad_version).category();
}

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  Impl(asio::any_io_executor executor_in, HttpClientSettings settings_in,
       std::shared_ptr<const TlsContext> tls_in)
      : executor(std::move(executor_in)),
        settings(std::move(settings_in)),
        tls(std::move(tls_in)) {}

  // The most recently used connection that is still fit for a request.
  std::optional<ByteStream> take_idle(const PoolKey& key) {
    std::lock_guard lock(mutex);
    auto found = idle.find(key);
    if (found == idle.end()) return std::nullopt;
    std::optional<ByteStream> out;
    auto& list = found->second;
    while (!list.empty() && !out) {
      IdleConnection entry = std::move(list.back());
      list.pop_back();
      if (entry.stream->idle_alive()) out.emplace(std::move(*entry.stream));
    }
    if (list.empty()) idle.erase(found);
    return out;
  }

  void put_idle(const PoolKey& key, ByteStream stream) {
    std::lock_guard lock(mutex);
    IdleConnection entry;
    entry.id = next_id++;
    entry.stream = std::make_unique<ByteStream>(std::move(stream));
    entry.timer = std::make_unique<asio::steady_timer>(executor, settings.pool_idle_timeout);
    entry.timer->async_wait([weak = weak_from_this(), key, id = entry.id](const error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->drop_idle(key, id);
    });
    idle[key].push_back(std::move(entry));
  }

  void drop_idle(const PoolKey& key, std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto found = idle.find(key);
    if (found == idle.end()) return;
    std::erase_if(found->second, [id](const IdleConnection& entry) { return entry.id == id; });
    if (found->second.empty()) idle.erase(found);
  }

  asio::any_io_executor executor;
  HttpClientSettings settings;
  std::shared_ptr<const TlsContext> tls;
  std::mutex mutex;
  std::map<PoolKey, std::vector<IdleConnection>> idle;
  std::uint64_t next_id = 0;
};

namespace {

// One exchange's connection, shared with the deadline handler, which closes
// it to abort whatever read or write is under way.
struct Exchange {
  explicit Exchange(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  std::optional<ByteStream> stream;
  bool timed_out = false;
};

using SendOutcome = std::optional<Result<HttpResponse, HttpError>>;

// Runs on its own strand, so the deadline handler never runs beside a step.
asio::awaitable<SendOutcome> exchange_on_strand(std::shared_ptr<HttpClient::Impl> impl,
                                                HttpRequest request) {
  const auto executor = co_await asio::this_coro::executor;
  auto target = parse_target(request.url);
  if (!target) co_return fail(std::move(target).error());
  auto message = build_request(request, *target);
  if (!message) co_return fail(std::move(message).error());
  const bool is_head = message->method() == http::verb::head;

  const auto total = request.timeout.value_or(impl->settings.total_timeout);
  const auto deadline = Clock::now() + total;
  const auto timed_out_error = [&](bool sent, bool head) {
    return error(HttpErrorKind::timeout,
                 "the request timed out after " + std::to_string(total.count()) + " ms", sent,
                 head);
  };

  const PoolKey key{target->endpoint.scheme, target->endpoint.host, target->endpoint.port};
  auto state = std::make_shared<Exchange>(executor);
  state->stream = impl->take_idle(key);
  if (!state->stream) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) co_return fail(timed_out_error(false, false));
    const bool total_bound = remaining <= impl->settings.connect_timeout;
    auto connected = co_await async_connect_stream(
        executor, target->endpoint, std::min(remaining, impl->settings.connect_timeout), impl->tls);
    if (!connected) {
      Error& e = connected.error();
      if (e.code == "connect_timeout" && total_bound) co_return fail(timed_out_error(false, false));
      if (e.code == "tls_failed") co_return fail(error(HttpErrorKind::tls_failed, e.message));
      if (e.code == "invalid_endpoint") {
        co_return fail(error(HttpErrorKind::invalid_request, e.message));
      }
      co_return fail(error(HttpErrorKind::connect_failed, e.message));
    }
    state->stream.emplace(std::move(connected).value());
  }

  state->timer.expires_at(deadline);
  state->timer.async_wait([weak = std::weak_ptr<Exchange>(state)](const error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) {
      s->timed_out = true;
      if (s->stream) s->stream->close();
    }
  });

  error_code ec;
  const std::size_t written = co_await http::async_write(
      *state->stream, *message, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (state->timed_out) co_return fail(timed_out_error(written > 0, false));
    co_return fail(error(HttpErrorKind::transport_failed,
                         "sending the request failed: " + ec.message(), written > 0));
  }

  beast::flat_buffer buffer;
  std::optional<ResponseReader> parser;
  for (;;) {
    parser.emplace(request.max_response_body, is_head);
    co_await http::async_read_header(*state->stream, buffer, *parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (state->timed_out) co_return fail(timed_out_error(true, false));
      if (ec == http::error::body_limit) {
        co_return fail(error(
            HttpErrorKind::response_too_large,
            "the response body is over " + std::to_string(request.max_response_body) + " bytes",
            true, true));
      }
      if (ec == http::error::header_limit) {
        co_return fail(
            error(HttpErrorKind::response_too_large, "the response head is over its limit", true));
      }
      if (is_parse_error(ec) && ec != http::error::end_of_stream &&
          ec != http::error::partial_message) {
        co_return fail(error(HttpErrorKind::malformed_response,
                             "the response is not valid HTTP: " + ec.message(), true));
      }
      co_return fail(error(HttpErrorKind::transport_failed,
                           "the connection failed before a response: " + ec.message(), true));
    }
    // Interim answers (100 Continue, 103 Early Hints) precede the real one.
    if (parser->status >= 100 && parser->status < 200 && parser->status != 101) continue;
    break;
  }

  bool body_complete = true;
  if (!parser->is_done()) {
    co_await http::async_read(*state->stream, buffer, *parser,
                              asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    const bool eof_delimited = !parser->content_length() && !parser->chunked();
    if (state->timed_out) co_return fail(timed_out_error(true, true));
    if (ec == http::error::body_limit) {
      co_return fail(
          error(HttpErrorKind::response_too_large,
                "the response body is over " + std::to_string(request.max_response_body) + " bytes",
                true, true));
    }
    if (ec == asio::ssl::error::stream_truncated && eof_delimited) {
      // The body runs until the connection closes and the peer closed it
      // without close_notify: keep what came, marked as unconfirmed.
      error_code eof_ec;
      parser->put_eof(eof_ec);
      if (eof_ec) {
        co_return fail(error(HttpErrorKind::malformed_response,
                             "the response is not valid HTTP: " + eof_ec.message(), true, true));
      }
      body_complete = false;
      ec = {};
    } else if (is_parse_error(ec) && ec != http::error::end_of_stream &&
               ec != http::error::partial_message) {
      co_return fail(error(HttpErrorKind::malformed_response,
                           "the response is not valid HTTP: " + ec.message(), true, true));
    } else {
      co_return fail(error(HttpErrorKind::response_truncated,
                           "the connection failed during the response body: " + ec.message(), true,
                           true));
    }
  }

  HttpResponse response;
  response.status = parser->status;
  response.headers = std::move(parser->headers);
  response.body = std::move(parser->body);
  response.body_complete = body_complete;

  // Keep the connection for the next request only when this exchange ended
  // exactly at a message boundary on both sides.
  const bool reusable = !state->timed_out && body_complete && parser->is_done() &&
                        !parser->need_eof() && message->keep_alive() && buffer.size() == 0 &&
                        response.status != 101 && state->stream->is_open();
  state->timer.cancel();
  if (reusable) impl->put_idle(key, std::move(*state->stream));
  state->stream.reset();
  co_return response;
}

}  // namespace

Result<HttpClient, Error> HttpClient::create(asio::any_io_executor executor,
                                             HttpClientSettings settings) {
  auto tls = make_tls_context(settings.tls);
  if (!tls) return fail(std::move(tls).error());
  return HttpClient(
      std::make_shared<Impl>(std::move(executor), std::move(settings), std::move(tls).value()));
}

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

asio::awaitable<Result<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) {
  auto impl = impl_;
  auto strand = asio::make_strand(impl->executor);
  try {
    SendOutcome outcome = co_await run_on(strand, exchange_on_strand(impl, std::move(request)));
    co_return std::move(*outcome);
  } catch (const std::exception& e) {
    co_return fail(error(HttpErrorKind::transport_failed,
                         std::string("the request failed: ") + e.what(), true));
  }
}

}  // namespace brackwen::net
