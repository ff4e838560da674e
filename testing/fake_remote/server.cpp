#include "testing/fake_remote/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <cstdio>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fake_remote/faults.h"
#include "testing/fake_remote/realtime.h"
#include "testing/fake_remote/request_log.h"
#include "testing/fake_remote/router.h"

namespace brackwen::fake_remote {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Large enough for the biggest body a client forwards (10^8 bytes).
constexpr std::uint64_t kRequestBodyLimit = 128ull << 20;
constexpr std::string_view kControlPrefix = "/__fake/";
// Extra body bytes a truncated answer declares but never sends, by default.
constexpr std::size_t kDefaultMissingBytes = 1024;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Services {
  FakeState state;
  FaultSet faults;
  RequestLog log;
  RealtimeHub realtime;
  Router router{state, faults, log, realtime};
};

Request to_request(const http::request<http::string_body>& message) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = message.body();
  return request;
}

// JSON of exactly `size` bytes (blanks when too small for an object).
std::string padding_body(std::size_t size) {
  constexpr std::string_view kOpen = R"({"pad":")";
  constexpr std::string_view kClose = R"("})";
  if (size < kOpen.size() + kClose.size()) return std::string(size, ' ');
  return std::string(kOpen) + std::string(size - kOpen.size() - kClose.size(), 'a') +
         std::string(kClose);
}

// The answer to a request that a fault names.
Response faulted_answer(Services& services, const Request& request, const Fault& fault) {
  Response response;
  const std::string actor = services.router.actor_of(request);
  switch (fault.action) {
    case FaultAction::status:
      if (fault.code.empty()) {
        response = json_reply(fault.status, R"({"error":{"message":"Injected failure."}})");
        response.set_header("x-brackwen-actor", actor);
      } else {
        response = services.router.error(request, fault.status, fault.code, "Injected failure.");
      }
      break;
    case FaultAction::redirect:
      response.status = 302;
      response.set_header(
          "location", !fault.location.empty()
                          ? fault.location
                          : "http://127.0.0.2:" +
                                services.state.origin.substr(services.state.origin.rfind(':') + 1) +
                                request.target);
      response.set_header("x-brackwen-actor", actor);
      break;
    case FaultAction::reply:
      response.status = fault.status;
      response.body = fault.body;
      break;
    case FaultAction::oversized:
    case FaultAction::stalled:
      response = json_reply(200, padding_body(fault.size));
      response.set_header("x-brackwen-actor", actor);
      break;
    default:
      response = services.router.dispatch(request);
      break;
  }
  if (fault.action == FaultAction::wrong_actor) {
    response.set_header("x-brackwen-actor", !fault.actor.empty() ? fault.actor
                                            : actor == "human"   ? "agent"
                                                                 : "human");
  } else if (fault.action == FaultAction::repeated_actor) {
    response.remove_header("x-brackwen-actor");
    response.headers.emplace_back("x-brackwen-actor", actor);
    response.headers.emplace_back("x-brackwen-actor", actor);
  } else if (fault.action == FaultAction::no_actor) {
    response.remove_header("x-brackwen-actor");
  }
  for (const auto& header : fault.headers) response.headers.push_back(header);
  return response;
}

// A shaped answer frames its body itself, so it may break the framing rules
// (a 204 with a body).
http::response<http::string_body> to_beast(const Response& response, unsigned version,
                                           bool keep_alive, bool framed_here = true) {
  http::response<http::string_body> message{static_cast<http::status>(response.status), version};
  for (const auto& [name, value] : response.headers) message.insert(name, value);
  message.body() = response.body;
  message.keep_alive(keep_alive);
  if (framed_here) message.prepare_payload();
  return message;
}

// Writes an answer whose body goes out in a shape that a fault asks for:
// chunked, in two halves with a pause between them, or cut short (with a
// length larger than what follows, or without the last chunk).
asio::awaitable<void> write_shaped(tcp::socket& socket, http::response<http::string_body>& message,
                                   const Fault& fault) {
  const bool truncated = fault.action == FaultAction::truncated;
  const std::string body = std::move(message.body());
  message.body().clear();
  if (fault.chunked) {
    message.erase(http::field::content_length);
    message.chunked(true);
  } else {
    const std::size_t missing = fault.size ? fault.size : kDefaultMissingBytes;
    message.content_length(body.size() + (truncated ? missing : 0));
  }
  std::vector<std::string> parts;
  if (fault.action == FaultAction::stalled) {
    parts = {body.substr(0, body.size() / 2), body.substr(body.size() / 2)};
  } else {
    parts = {body};
  }
  if (fault.chunked) {
    for (std::string& part : parts) {
      if (part.empty()) continue;
      std::ostringstream size;
      size << std::hex << part.size();
      part = size.str() + "\r\n" + part + "\r\n";
    }
    if (!truncated) parts.back() += "0\r\n\r\n";
  }
  std::ostringstream head;
  head << message.base();
  parts.front() = head.str() + parts.front();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      asio::steady_timer timer(socket.get_executor(), fault.stall);
      co_await timer.async_wait(kTuple);
    }
    auto [error, written] = co_await asio::async_write(socket, asio::buffer(parts[i]), kTuple);
    if (error) co_return;
  }
}

asio::awaitable<void> session(tcp::socket socket, Services& services) {
  beast::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kRequestBodyLimit);
    auto [read_error, read_size] = co_await http::async_read(socket, buffer, parser, kTuple);
    if (read_error) break;
    const auto& message = parser.get();
    const bool keep_alive = message.keep_alive();
    const unsigned version = message.version();
    Request request = to_request(message);
    const bool upgrade = beast::websocket::is_upgrade(message);
    const bool head = message.method() == http::verb::head;
    Response response;
    std::optional<Fault> fault;
    if (!parse_target(request)) {
      response = services.router.error(request, 400, "invalid_request",
                                       "The request target is not valid.");
    } else {
      if (!request.path.starts_with(kControlPrefix)) {
        fault = services.faults.take(request.method, request.path);
        services.log.add(request, fault ? fault->id : 0);
      }
      if (fault && fault->delay.count() > 0) {
        asio::steady_timer timer(socket.get_executor(), fault->delay);
        co_await timer.async_wait(kTuple);
      }
      if (fault && fault->action == FaultAction::drop) break;
      // The realtime endpoint takes the connection over for good, unless a
      // fault answers the upgrade request instead.
      if (upgrade && (!fault || fault->action == FaultAction::none) && request.method == "GET" &&
          request.path == kRealtimePath) {
        co_await services.realtime.serve(std::move(socket), std::move(request));
        co_return;
      }
      response =
          fault ? faulted_answer(services, request, *fault) : services.router.dispatch(request);
    }
    const bool shaped =
        fault && !head &&
        (fault->action == FaultAction::truncated || fault->action == FaultAction::stalled ||
         fault->action == FaultAction::reply || fault->chunked);
    // A connection closed after a shaped answer is announced as closing:
    // a client that found it kept alive would send its next request into
    // the close, and fail or not depending on which came first.
    const bool closes_after =
        shaped &&
        (fault->action == FaultAction::truncated || fault->action == FaultAction::reply);
    auto reply = to_beast(response, version, keep_alive && !closes_after,
                          !fault || fault->action != FaultAction::reply);
    // The answer to HEAD announces the length of the body it leaves out.
    if (head) reply.body().clear();
    if (shaped) {
      co_await write_shaped(socket, reply, *fault);
      if (closes_after || !keep_alive) break;
      continue;
    }
    auto [write_error, written] = co_await http::async_write(socket, reply, kTuple);
    if (write_error || !keep_alive) break;
  }
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void report(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-remote: %s\n", e.what());
  }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Services& services) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kTuple);
    if (error) {
      if (error == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), session(std::move(socket), services), report);
  }
}

// Ends the service when standard input reaches its end, so that a test
// that dies takes its fake with it. Standard input that cannot be watched
// (a regular file, /dev/null) is left alone.
asio::awaitable<void> watch_stdin(asio::posix::stream_descriptor& input, asio::io_context& io) {
  char scratch[256];
  for (;;) {
    auto [error, n] = co_await input.async_read_some(asio::buffer(scratch), kTuple);
    if (error) break;
  }
  io.stop();
}

}  // namespace

int serve() {
  // Declared first so that it outlives the sessions the io_context holds.
  Services services;
  asio::io_context io;
  add_control_routes(services.router);
  add_identity_routes(services.router);
  add_list_routes(services.router);
  add_message_routes(services.router);
  add_agent_routes(services.router);
  add_device_routes(services.router);
  add_topic_routes(services.router);

  tcp::acceptor acceptor(io);
  beast::error_code error;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) {
    std::fprintf(stderr, "fake-remote: cannot listen: %s\n", error.message().c_str());
    return 1;
  }
  const auto port = acceptor.local_endpoint().port();
  services.state.origin = "http://127.0.0.1:" + std::to_string(port);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const beast::error_code&, int) { io.stop(); });

  asio::posix::stream_descriptor input(io);
  const int stdin_copy = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
  if (stdin_copy >= 0) {
    input.assign(stdin_copy, error);
    if (error) {
      ::close(stdin_copy);
    } else {
      asio::co_spawn(io, watch_stdin(input, io), report);
    }
  }

  asio::co_spawn(io, accept_loop(acceptor, services), report);
  std::printf("PORT %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  io.run();
  // The hub's realtime sessions hold timers and sockets of the io_context:
  // they must go before it does, not with the services declared above it.
  services.realtime.reset();
  return 0;
}

}  // namespace brackwen::fake_remote
