#include "local-ipc/net/byte_stream.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "local-ipc/net/run_on.h"
#include "local-ipc/platform/socket_options.h"

namespace brackwen::net {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;

struct TlsContext {
  // Asio's stream takes the context by non-const reference although it only
  // creates its SSL object from it; the context itself is never changed after
  // make_tls_context.
  mutable ssl::context ssl{ssl::context::tls_client};
};

namespace {

// Any Asio socket-like stream (Unix or TCP socket) as a Transport.
template <class Socket>
class SocketTransport final : public Transport {
 public:
  explicit SocketTransport(Socket socket) : socket_(std::move(socket)) {}

  asio::any_io_executor get_executor() override { return socket_.get_executor(); }

  void async_read_some(asio::mutable_buffer buffer, ReadWriteHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }

  // One gathering send: no copy of the bytes, and no small writes.
  void async_write_some(WriteBuffers buffers, ReadWriteHandler handler) override {
    // At most one write is outstanding on a stream, so its list of pieces can
    // live here until the send, which may wait for room, has taken them.
    const std::size_t count = std::min(buffers.size(), pending_write_.size());
    std::copy_n(buffers.begin(), count, pending_write_.begin());
    socket_.async_write_some(WriteBuffers(pending_write_.data(), count), std::move(handler));
  }

  void async_shutdown(ShutdownHandler handler) override {
    error_code ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    asio::post(socket_.get_executor(),
               [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
  }

  void close() override {
    error_code ignored;
    socket_.close(ignored);
  }
  bool is_open() const override { return socket_.is_open(); }
  bool idle_alive() override {
    return socket_.is_open() && ipc::socket_idle_alive(socket_.native_handle());
  }

 private:
  Socket socket_;
  std::array<asio::const_buffer, kMaxWriteBuffers> pending_write_;
};

using TlsStream = ssl::stream<tcp::socket>;

class TlsTransport final : public Transport {
 public:
  TlsTransport(std::shared_ptr<const TlsContext> context, TlsStream stream)
      : context_(std::move(context)), stream_(std::move(stream)) {}

  asio::any_io_executor get_executor() override { return stream_.get_executor(); }

  void async_read_some(asio::mutable_buffer buffer, ReadWriteHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }

  // TLS makes a record of each buffer, so the pieces of one write are
  // copied together first (up to kCoalesceLimit bytes); a single piece, or a
  // first one that long by itself, goes as it is.
  void async_write_some(WriteBuffers buffers, ReadWriteHandler handler) override {
    constexpr std::size_t kCoalesceLimit = 64 * 1024;
    if (buffers.size() <= 1 || buffers.front().size() >= kCoalesceLimit) {
      asio::const_buffer first = buffers.empty() ? asio::const_buffer() : buffers.front();
      stream_.async_write_some(first, std::move(handler));
      return;
    }
    // At most one write is outstanding on a stream, so the copy can live
    // here, kept for the next write; wrapping the handler instead would hide
    // its associated executor and cancellation slot.
    const std::size_t total = std::min(asio::buffer_size(buffers), kCoalesceLimit);
    if (coalesced_.size() < total) coalesced_.resize(total);
    asio::buffer_copy(asio::buffer(coalesced_.data(), total), buffers);
    stream_.async_write_some(asio::const_buffer(coalesced_.data(), total), std::move(handler));
  }

  void async_shutdown(ShutdownHandler handler) override {
    asio::async_compose<ShutdownHandler, void(error_code)>(
        [this, started = false](auto& self, error_code ec = {}) mutable {
          if (!started) {
            started = true;
            stream_.async_shutdown(std::move(self));
            return;
          }
          // A peer that closes without answering our close_notify has ended
          // the stream all the same.
          if (ec == ssl::error::stream_truncated || ec == asio::error::eof) ec = {};
          error_code ignored;
          stream_.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
          self.complete(ec);
        },
        handler, stream_);
  }

  void close() override {
    error_code ignored;
    stream_.next_layer().close(ignored);
  }
  bool is_open() const override { return stream_.next_layer().is_open(); }
  bool idle_alive() override {
    return stream_.next_layer().is_open() &&
           ipc::socket_idle_alive(stream_.next_layer().native_handle());
  }

 private:
  std::shared_ptr<const TlsContext> context_;
  TlsStream stream_;
  std::vector<char> coalesced_;
};

Error tls_error(std::string message) { return Error{"tls_failed", std::move(message)}; }

// The last OpenSSL error as text, with the queue cleared.
std::string take_openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

void set_tcp_options(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  ipc::set_tcp_keepalive_timing(socket.native_handle(), kKeepAliveIdle, kKeepAliveInterval,
                                kKeepAliveProbes);
}

// One connection attempt's I/O objects, shared with the deadline handler so
// that it can abort whatever step is under way.
struct ConnectState {
  explicit ConnectState(const asio::any_io_executor& executor)
      : resolver(executor), timer(executor) {}

  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

  tcp::resolver resolver;
  asio::steady_timer timer;
  std::optional<tcp::socket> plain;
  std::optional<TlsStream> tls;
  bool resolved = false;
  bool timed_out = false;
  error_code resolve_error;
  tcp::resolver::results_type addresses;
};

std::string where(const Endpoint& endpoint) {
  const bool v6 = endpoint.host.find(':') != std::string::npos;
  return (v6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" + std::to_string(endpoint.port);
}

// co_spawn hands back a default-constructed value alongside an exception,
// which Result has not; the optional is always set on a normal return.
using ConnectOutcome = std::optional<Result<ByteStream, Error>>;

// Runs on its own strand: the deadline handler and the steps below never run
// at once.
asio::awaitable<ConnectOutcome> connect_on_strand(Endpoint endpoint,
                                                  std::chrono::milliseconds timeout,
                                                  std::shared_ptr<const TlsContext> tls_context) {
  const auto executor = co_await asio::this_coro::executor;
  const bool use_tls = endpoint.scheme == "https";
  const auto deadline = asio::steady_timer::clock_type::now() + timeout;
  auto state = std::make_shared<ConnectState>(executor);
  error_code ec;

  // The system resolver cannot be interrupted, so the deadline is awaited
  // beside it rather than after it: whichever comes first wakes this
  // coroutine, and a late answer is dropped.
  state->timer.expires_at(deadline);
  state->resolver.async_resolve(
      endpoint.host, std::to_string(endpoint.port), tcp::resolver::numeric_service,
      [state](const error_code& resolve_ec, tcp::resolver::results_type results) {
        state->resolved = true;
        state->resolve_error = resolve_ec;
        state->addresses = std::move(results);
        state->timer.cancel();
      });
  co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!state->resolved) {
    state->resolver.cancel();
    co_return fail(Error{"connect_timeout", "timed out resolving " + endpoint.host});
  }
  if (state->resolve_error) {
    co_return fail(Error{"connect_failed", "cannot resolve " + endpoint.host + ": " +
                                               state->resolve_error.message()});
  }

  // From here on every step works on the socket, which the deadline closes.
  if (use_tls) {
    state->tls.emplace(executor, tls_context->ssl);
  } else {
    state->plain.emplace(executor);
  }
  state->timer.expires_at(deadline);
  state->timer.async_wait([weak = std::weak_ptr<ConnectState>(state)](const error_code& wait_ec) {
    if (wait_ec) return;
    if (auto s = weak.lock()) {
      s->timed_out = true;
      error_code ignored;
      s->socket().close(ignored);
    }
  });

  error_code connect_ec = asio::error::host_not_found;
  for (const auto& entry : state->addresses) {
    if (state->timed_out) break;
    tcp::socket& socket = state->socket();
    error_code ignored;
    socket.close(ignored);
    socket.open(entry.endpoint().protocol(), connect_ec);
    if (connect_ec) continue;
    set_tcp_options(socket);
    co_await socket.async_connect(entry.endpoint(),
                                  asio::redirect_error(asio::use_awaitable, connect_ec));
    if (!connect_ec) break;
  }
  if (state->timed_out) {
    co_return fail(Error{"connect_timeout", "timed out connecting to " + where(endpoint)});
  }
  if (connect_ec) {
    co_return fail(Error{"connect_failed",
                         "cannot connect to " + where(endpoint) + ": " + connect_ec.message()});
  }

  if (!use_tls) {
    state->timer.cancel();
    co_return ByteStream(std::make_unique<SocketTransport<tcp::socket>>(std::move(*state->plain)));
  }

  SSL* ssl_handle = state->tls->native_handle();
  error_code address_ec;
  asio::ip::make_address(endpoint.host, address_ec);
  const bool ip_literal = !address_ec;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int host_set =
      ip_literal ? X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str())
                 : X509_VERIFY_PARAM_set1_host(param, endpoint.host.data(), endpoint.host.size());
  if (host_set != 1) co_return fail(tls_error("cannot set the host name to verify"));
  // Server Name Indication carries names only, never an address. The macro
  // SSL_set_tlsext_host_name hides an old-style cast, hence SSL_ctrl.
  if (!ip_literal && SSL_ctrl(ssl_handle, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                              const_cast<char*>(endpoint.host.c_str())) != 1) {
    co_return fail(tls_error("cannot set the server name"));
  }
  co_await state->tls->async_handshake(ssl::stream_base::client,
                                       asio::redirect_error(asio::use_awaitable, ec));
  if (state->timed_out) {
    co_return fail(
        Error{"connect_timeout", "timed out in the TLS handshake with " + where(endpoint)});
  }
  if (ec) {
    std::string message = "TLS handshake with " + where(endpoint) + " failed: " + ec.message();
    const long verify = SSL_get_verify_result(ssl_handle);
    if (verify != X509_V_OK) {
      message += " (";
      message += X509_verify_cert_error_string(verify);
      message += ")";
    }
    co_return fail(tls_error(std::move(message)));
  }
  state->timer.cancel();
  co_return ByteStream(
      std::make_unique<TlsTransport>(std::move(tls_context), std::move(*state->tls)));
}

// Ends a WebSocket's stream: orderly shutdown, then reading until the peer
// closes, then closing our side.
struct TeardownOp {
  ByteStream& stream;
  std::unique_ptr<std::array<char, 512>> scratch = std::make_unique<std::array<char, 512>>();
  int step = 0;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
    if (step == 0) {
      step = 1;
      stream.async_shutdown(std::move(self));
      return;
    }
    if (!ec) {
      step = 2;
      stream.async_read_some(asio::buffer(*scratch), std::move(self));
      return;
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
        ec == asio::error::connection_reset || ec == asio::error::not_connected) {
      ec = {};
    }
    stream.close();
    self.complete(ec);
  }
};

}  // namespace

ByteStream make_unix_stream(const asio::any_io_executor& executor, int fd) {
  asio::local::stream_protocol::socket socket(executor);
  socket.assign(asio::local::stream_protocol(), fd);
  return ByteStream(
      std::make_unique<SocketTransport<asio::local::stream_protocol::socket>>(std::move(socket)));
}

ByteStream make_tcp_stream(const asio::any_io_executor& executor, int fd) {
  tcp::socket socket(executor);
  socket.assign(ipc::is_ipv6_socket(fd) ? tcp::v6() : tcp::v4(), fd);
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  return ByteStream(std::make_unique<SocketTransport<tcp::socket>>(std::move(socket)));
}

Result<std::shared_ptr<const TlsContext>, Error> make_tls_context(const TlsSettings& settings) {
  std::shared_ptr<TlsContext> context;
  try {
    context = std::make_shared<TlsContext>();
  } catch (const std::exception& e) {
    return fail(tls_error(std::string("cannot create the TLS context: ") + e.what()));
  }
  SSL_CTX* native = context->ssl.native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return fail(tls_error("cannot limit TLS versions: " + take_openssl_error()));
  }
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(native) != 1) {
    return fail(tls_error("cannot load the system certificate store: " + take_openssl_error()));
  }
#ifdef BRACKWEN_TEST_TLS_ROOTS
  if (!settings.extra_test_root_pem.empty()) {
    const std::string& pem = settings.extra_test_root_pem;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> root(
        bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
    if (!root || X509_STORE_add_cert(SSL_CTX_get_cert_store(native), root.get()) != 1) {
      return fail(tls_error("cannot add the test root: " + take_openssl_error()));
    }
  }
#else
  (void)settings;
#endif
  return std::shared_ptr<const TlsContext>(std::move(context));
}

asio::awaitable<Result<ByteStream, Error>> async_connect_stream(
    asio::any_io_executor executor, Endpoint endpoint, std::chrono::milliseconds timeout,
    std::shared_ptr<const TlsContext> tls) {
  if ((endpoint.scheme != "http" && endpoint.scheme != "https") || endpoint.host.empty() ||
      endpoint.port == 0) {
    co_return fail(Error{"invalid_endpoint",
                         "unsupported endpoint " + endpoint.scheme + "://" + where(endpoint)});
  }
  if (endpoint.scheme == "https" && !tls) {
    auto made = make_tls_context();
    if (!made) co_return fail(std::move(made).error());
    tls = std::move(made).value();
  }
  auto strand = asio::make_strand(executor);
  try {
    ConnectOutcome outcome =
        co_await run_on(strand, connect_on_strand(std::move(endpoint), timeout, std::move(tls)));
    co_return std::move(*outcome);
  } catch (const std::exception& e) {
    co_return fail(Error{"connect_failed", std::string("cannot connect: ") + e.what()});
  }
}

void teardown(boost::beast::role_type, ByteStream& stream, error_code& ec) {
  stream.close();
  ec = {};
}

void async_teardown_erased(boost::beast::role_type, ByteStream& stream, ShutdownHandler handler) {
  asio::async_compose<ShutdownHandler, void(error_code)>(TeardownOp{stream}, handler, stream);
}

}  // namespace brackwen::net
