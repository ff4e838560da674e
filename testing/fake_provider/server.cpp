/*
 * Runs two loopback listeners on one io_context, TLS for the providers and plain TCP that also
 * takes control routes, with both answering from one shared Services object. Each connection is a
 * coroutine that loops: read a request, get its answer from ProviderState or control_answer, wait
 * if the answer is held, write it. The io_context runs on a single thread, so coroutines
 * interleave only where they co_await and the shared state needs no lock. A held connection waits
 * on a timer listed in Services, which a control request on another connection cancels.
 */
#include "testing/fake_provider/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <iostream>
#include <list>
#include <sstream>

#include "testing/fake_provider/provider_state.h"

namespace brackwen::fake_provider {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Makes each awaited operation return its error as the first tuple element instead of throwing, so
// callers can end a connection with a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;
// A dripped body of 150 bytes goes out as pieces of 64, 64 and 22.
constexpr std::size_t kDripPiece = 64;

// One instance lives in serve and is passed by reference to all sessions. The list does not own
// its timers: each lives in a serve_connection frame, which removes its own entry, and a std::list
// keeps that iterator valid while other connections come and go.
struct Services {
  ProviderState state;
  // Answers held back until the control API releases them.
  std::list<asio::steady_timer*> holds;
};

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// The cast to unsigned char matters because std::tolower is undefined for the negative values a
// signed char can hold.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Reads one request; none at the connection's end or on a framing fault.
template <class Stream>
asio::awaitable<std::optional<Request>> read_request(Stream& stream, asio::streambuf& buffer) {
  // The read may fetch bytes past the blank line. head_size counts up to and including it, and the
  // rest stays in the buffer as the start of the body or of the next request.
  auto [error, head_size] = co_await asio::async_read_until(stream, buffer, "\r\n\r\n", kTuple);
  if (error || head_size > kHeadLimit) co_return std::nullopt;
  std::string head(asio::buffers_begin(buffer.data()),
                   asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(head_size));
  buffer.consume(head_size);
  std::istringstream lines(head);
  std::string line;
  Request request;
  std::getline(lines, line);
  std::istringstream first(line);
  first >> request.method >> request.target;
  // "/v1/models?limit=2" splits into the path "/v1/models" and the query "limit=2". Without a "?",
  // substr up to npos takes the whole target.
  const std::size_t question = request.target.find('?');
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) request.query = request.target.substr(question + 1);
  std::size_t length = 0;
  // getline removes only the "\n", so the blank line that ends the head shows up as "\r".
  while (std::getline(lines, line) && line != "\r") {
    if (line.ends_with('\r')) line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    if (name == "content-length") length = std::stoul(value);
    if (name == "transfer-encoding") co_return std::nullopt;  // no client of ours chunks
    request.headers.emplace_back(std::move(name), std::move(value));
  }
  // Checked before the body is read, so a client that announces too much is dropped without
  // waiting for its data.
  if (length > kBodyLimit) co_return std::nullopt;
  // Part of the body may have arrived with the head: with a length of 500 and 200 bytes buffered,
  // exactly 300 more are read.
  if (buffer.size() < length) {
    auto [read_error, n] = co_await asio::async_read(
        stream, buffer, asio::transfer_exactly(length - buffer.size()), kTuple);
    if (read_error) co_return std::nullopt;
  }
  request.body.assign(asio::buffers_begin(buffer.data()),
                      asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length));
  buffer.consume(length);
  co_return request;
}

// Writes the answer; false when the connection must end after it.
template <class Stream>
asio::awaitable<bool> write_answer(Stream& stream, const Answer& answer) {
  std::string head =
      "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  const std::uint64_t length = answer.declared_length.value_or(answer.body.size());
  head += "content-length: " + std::to_string(length) + "\r\n\r\n";
  if (answer.drip.count() == 0) {
    // The joined string is a temporary, but it lives until the whole co_await expression is done,
    // so the buffer stays valid during the write.
    auto [error, n] = co_await asio::async_write(stream, asio::buffer(head + answer.body), kTuple);
    // After a declared length that differs from the body, the client can't tell where the next
    // answer begins, so the connection is not reused.
    co_return !error && length == answer.body.size();
  }
  if (auto [error, n] = co_await asio::async_write(stream, asio::buffer(head), kTuple); error) {
    co_return false;
  }
  for (std::size_t at = 0; at < answer.body.size(); at += kDripPiece) {
    // The pause comes before each piece, the first included, so three pieces at a drip of 10 ms
    // take about 30 ms after the head.
    asio::steady_timer pause(stream.get_executor(), answer.drip);
    co_await pause.async_wait(kTuple);
    auto piece =
        asio::buffer(answer.body.data() + at, std::min(kDripPiece, answer.body.size() - at));
    if (auto [error, n] = co_await asio::async_write(stream, piece, kTuple); error) {
      co_return false;
    }
  }
  co_return length == answer.body.size();
}

// An exception from parsing or from the state becomes a 400 with its message, so a bad control
// request does not end the connection.
Answer control_answer(Services& services, const Request& request) {
  Answer answer;
  answer.headers.emplace_back("content-type", "application/json");
  try {
    if (request.method == "POST" && request.path == "/__fake/config") {
      services.state.configure(Json::parse(request.body));
      answer.body = "{}";
    } else if (request.method == "POST" && request.path == "/__fake/script") {
      const Json scripts = Json::parse(request.body);
      if (scripts.is_array()) {
        for (const auto& script : scripts) services.state.add_script(script);
      } else {
        services.state.add_script(scripts);
      }
      answer.body = "{}";
    } else if (request.method == "POST" && request.path == "/__fake/release") {
      // cancel() only queues the completions. The waiting coroutines resume later from the
      // io_context, so none erases its entry while this loop walks the list.
      for (auto* hold : services.holds) hold->cancel();
      answer.body = "{}";
    } else if (request.method == "GET" && request.path == "/__fake/held") {
      answer.body = Json{{"held", services.holds.size()}}.dump();
    } else if (request.method == "GET" && request.path == "/__fake/log") {
      answer.body = services.state.log().dump();
    } else if (request.method == "POST" && request.path == "/__fake/reset") {
      // Held answers were already built and belong to their connections, so they still go out
      // unchanged after the state is reset.
      for (auto* hold : services.holds) hold->cancel();
      services.state.reset();
      answer.body = "{}";
    } else {
      answer.status = 404;
      answer.body = R"({"error":"no such control route"})";
    }
  } catch (const std::exception& error) {
    answer.status = 400;
    answer.body = Json{{"error", error.what()}}.dump();
  }
  return answer;
}

// Requests on a connection are served strictly in turn, and the buffer outlives each one so that
// bytes read early are not lost.
template <class Stream>
asio::awaitable<void> serve_connection(Stream& stream, Services& services, bool control) {
  asio::streambuf buffer;
  for (;;) {
    auto request = co_await read_request(stream, buffer);
    if (!request) co_return;
    // The control port also serves the providers over plain http, as the
    // loopback fixture provider.
    Answer answer = control && request->path.starts_with("/__fake/")
                        ? control_answer(services, *request)
                        : services.state.answer(*request);
    if (answer.hold) {
      // The expiry is the largest time point, so in practice the wait ends by cancellation.
      asio::steady_timer hold(stream.get_executor(), asio::steady_timer::time_point::max());
      const auto it = services.holds.insert(services.holds.end(), &hold);
      co_await hold.async_wait(kTuple);
      // Must run before the timer leaves scope, or the list would keep a pointer to a destroyed
      // timer.
      services.holds.erase(it);
    }
    const bool keep = co_await write_answer(stream, answer);
    if (!keep || lower(request->header("connection").value_or("")) == "close") co_return;
  }
}

asio::awaitable<void> tls_session(tcp::socket socket, ssl::context& context, Services& services) {
  // Turns off Nagle's algorithm, so small dripped pieces are not held back to be merged.
  socket.set_option(tcp::no_delay(true));
  ssl::stream<tcp::socket> stream(std::move(socket), context);
  if (auto [error] = co_await stream.async_handshake(ssl::stream_base::server, kTuple); error) {
    co_return;
  }
  co_await serve_connection(stream, services, false);
  co_await stream.async_shutdown(kTuple);
}

asio::awaitable<void> control_session(tcp::socket socket, Services& services) {
  socket.set_option(tcp::no_delay(true));
  co_await serve_connection(socket, services, true);
}

// Each connection gets its own detached coroutine, so one that is held or dripping does not stop
// others from being accepted.
asio::awaitable<void> accept_tls(tcp::acceptor& acceptor, ssl::context& context,
                                 Services& services) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kTuple);
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), tls_session(std::move(socket), context, services),
                   asio::detached);
  }
}

asio::awaitable<void> accept_control(tcp::acceptor& acceptor, Services& services) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kTuple);
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), control_session(std::move(socket), services),
                   asio::detached);
  }
}

}  // namespace

int serve(const std::string& certificate_file, const std::string& key_file) {
  asio::io_context io;
  ssl::context context(ssl::context::tls_server);
  boost::system::error_code error;
  context.use_certificate_chain_file(certificate_file, error);
  // The key is loaded only after the certificate succeeded, so the first error is the one
  // reported.
  if (!error) context.use_private_key_file(key_file, ssl::context::pem, error);
  if (error) {
    std::fprintf(stderr, "fake-provider: %s\n", error.message().c_str());
    return 1;
  }
  Services services;
  // Port 0 lets the system choose a free port, which is why the real numbers are read back and
  // printed.
  const tcp::endpoint loopback(asio::ip::make_address_v4("127.0.0.1"), 0);
  tcp::acceptor tls_acceptor(io, loopback);
  tcp::acceptor control_acceptor(io, loopback);
  // Both acceptors already listen here, so a client may connect as soon as it reads the line.
  // std::endl flushes it even when output is a pipe.
  std::cout << "PORT " << tls_acceptor.local_endpoint().port() << " "
            << control_acceptor.local_endpoint().port() << std::endl;

  asio::co_spawn(io, accept_tls(tls_acceptor, context, services), asio::detached);
  asio::co_spawn(io, accept_control(control_acceptor, services), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  // The test holds our standard input; its end (the test is gone) ends us.
  asio::posix::stream_descriptor input(io, ::dup(0));
  std::array<char, 64> sink{};
  // A named std::function, because the handler passes itself to the next read. What arrives is
  // discarded; only the end or an error matters.
  std::function<void(boost::system::error_code, std::size_t)> drain =
      [&](boost::system::error_code read_error, std::size_t) {
        if (read_error) {
          io.stop();
          return;
        }
        input.async_read_some(asio::buffer(sink), drain);
      };
  input.async_read_some(asio::buffer(sink), drain);
  io.run();
  return 0;
}

}  // namespace brackwen::fake_provider
