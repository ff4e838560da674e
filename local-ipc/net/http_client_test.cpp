/*
 * Drives the HTTP client end to end against a scripted server in the same process, sharing one
 * `io_context` and one thread with it. A test builds a server from a function that maps each
 * request to raw reply bytes, makes a client and passes its coroutine to `run`, which turns the
 * event loop and so moves both sides forward. The server records what it read and how many
 * connections it took, and the tests compare that with the client's result. Nothing moves between
 * calls to `run` or `pause`, so recorded state can be read without locks. The `HttpsTest` cases
 * repeat the exchange over TLS with certificates from a test CA.
 */
#include "local-ipc/net/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test_ca.h"
#include "testing/token_fixtures.h"

namespace brackwen::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs `task` to its end on `io`; servers spawned on the same context simply
// stay suspended afterwards. A stuck task fails the test instead of hanging.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // An optional lets `T` be a type without a default constructor, and staying empty tells "never
  // finished" from a finished task.
  std::optional<T> out;
  std::exception_ptr failure;
  bool done = false;
  asio::steady_timer guard(io, 20s);
  guard.async_wait([&io](const error_code& ec) {
    // Cancelling the timer also calls this handler, with an error set, so only a real expiry stops
    // the loop. It captures nothing but `io`, because a cancelled wait may be delivered in a later
    // `run`, when this call's locals are gone.
    if (!ec) io.stop();
  });
  // The closure handed to `co_spawn` refers to the locals above, which works because the loop
  // below keeps this frame alive until the completion handler has set `done`.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) {
        failure = e;
        done = true;
        guard.cancel();
      });
  // An `io_context` that ran out of work or was stopped stays stopped, and `run_one` would then
  // return at once, so every call clears that state first. Handlers are run one at a time because
  // a plain `io.run()` would not return while a server still waits in accept.
  io.restart();
  while (!done && !io.stopped()) io.run_one();
  if (failure) std::rethrow_exception(failure);
  // Reached when the 20 s guard stopped the loop before the task completed. A task that threw has
  // already left through the line above with its own exception.
  if (!out) throw std::runtime_error("the task did not finish in time");
  return std::move(*out);
}

// Test servers report an escaping exception instead of dropping it.
void rethrow(std::exception_ptr e) {
  // An exception thrown from a completion handler leaves through `io.run_one()`, so a server
  // failure surfaces in whichever `run` call is turning the loop and fails that test.
  if (e) std::rethrow_exception(e);
}

// Waits by running the loop rather than by sleeping the thread, so that server coroutines, socket
// closes and timers on the same context make progress meanwhile.
void pause(asio::io_context& io, std::chrono::milliseconds how_long) {
  // The closure holding `how_long` is a temporary that lives to the end of this full expression.
  // `run` finishes the coroutine within it, so the captured value stays valid. The coroutine
  // returns an int because `run` stores its result in an optional, which cannot hold void.
  run(io, [how_long]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 0;
  }());
}

std::string lower(std::string text) {
  // `std::tolower` is undefined for negative values other than EOF, and a plain char may be
  // negative, hence the cast to unsigned char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One request as the server read it. The whole head is lower-cased, target included, so
// expectations must be written in lower case: a path sent as "/a/b%2Fc" is found as "/a/b%2fc".
// The body keeps its case, and a chunked one keeps its framing.
struct Received {
  std::string head;  // request line and headers, lower-cased
  std::string body;
};

// What the server does after one request. `bytes` go out unchanged, so a test can send broken or
// unfinished HTTP. With `answer` false they are not sent at all, and `close_after` then has no
// effect.
struct Reply {
  std::string bytes;
  bool answer = true;       // false: read the request, then stay silent
  bool close_after = true;  // false: wait for another request on the connection
};

// A scripted HTTP/1.1 server on 127.0.0.1: reads each request (head and a
// content-length body, or a chunked one as sent, up to its last chunk),
// records it and writes the reply's raw bytes.
class TestServer {
 public:
  // Binding to port 0 lets the system pick a free port, which `port()` reads back. The accept
  // coroutine uses `this`, so the server has to outlive every later run of `io`; the tests declare
  // `io` first, then the server, then the client.
  TestServer(asio::io_context& io, std::function<Reply(const Received&)> respond,
             ssl::context* tls = nullptr)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        respond_(std::move(respond)),
        tls_(tls) {
    asio::co_spawn(io, accept_loop(), rethrow);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Appends `path` unchanged, so escapes and query reach the client exactly as the test wrote
  // them. The scheme does not switch the server to TLS; the constructor's `tls` argument does.
  std::string url(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

  // Appended to once a request has been read whole, body included, and before the reply is chosen.
  // A request broken off midway therefore leaves no entry, while one that is met with silence
  // does.
  std::vector<Received> requests;
  // Counted at accept, before any TLS handshake, so a connection whose handshake fails is
  // included. Tests read it to tell a reused connection from a new one.
  int connections = 0;

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      error_code ec;
      tcp::socket socket =
          co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ++connections;
      if (tls_) {
        // Each connection gets its own coroutine, so accepting goes on while earlier connections
        // are idle, silent or stalled.
        asio::co_spawn(acceptor_.get_executor(), serve_tls(std::move(socket)), rethrow);
      } else {
        asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), rethrow);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), *tls_);
    error_code ec;
    co_await stream->async_handshake(ssl::stream_base::server,
                                     asio::redirect_error(asio::use_awaitable, ec));
    // A client that rejects the certificate ends the handshake here. Returning drops the last
    // reference to the stream, which closes the socket, and no request is recorded.
    if (ec) co_return;
    co_await serve_stream(*stream);
    held_tls_.push_back(stream);
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto stream = std::make_shared<tcp::socket>(std::move(socket));
    co_await serve_stream(*stream);
    // Keeps the socket open after the coroutine ends. Without it a silent reply would close the
    // connection, and the client would report a failed transport where the test expects a timeout.
    held_.push_back(stream);
  }

  // Returns with the stream open when the reply says to stay silent; closes
  // it otherwise.
  template <class Stream>
  asio::awaitable<void> serve_stream(Stream& stream) {
    // Holds bytes read but not yet used. It lives outside the loop because one read may carry the
    // end of one request and the start of the next on a kept-alive connection.
    std::string pending;
    for (;;) {
      Received request;
      error_code ec;
      std::size_t end;
      // Searches the whole buffer again after each read, so a blank line split over two reads is
      // still found.
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        char chunk[4096];
        const std::size_t n = co_await stream.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        // The client closed the connection, either while idle between requests or partway through
        // a head. Both end the coroutine quietly, with nothing recorded for the unfinished
        // request.
        if (ec) co_return;
        pending.append(chunk, n);
      }
      request.head = lower(pending.substr(0, end + 4));
      pending.erase(0, end + 4);
      std::size_t length = 0;
      // The leading CRLF ties the match to the start of a header line. The pattern is 17
      // characters long, so for "content-length: 7" the text passed on begins " 7"; `std::stoul`
      // skips the space and stops at the line's end. Without the header, `length` stays 0 and the
      // body is empty.
      if (auto at = request.head.find("\r\ncontent-length:"); at != std::string::npos) {
        length = std::stoul(request.head.substr(at + 17));
      }
      if (request.head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
        // The leading CRLF belongs to the end of the preceding data chunk. It keeps a size line
        // such as "10" from being taken for the last chunk, since the 0 must directly follow a
        // line break.
        static constexpr std::string_view kLast = "\r\n0\r\n\r\n";
        std::size_t last;
        while ((last = pending.find(kLast)) == std::string::npos) {
          char chunk[4096];
          const std::size_t n = co_await stream.async_read_some(
              asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          pending.append(chunk, n);
        }
        // The length covers the framing as well as the data. For "3 abc, 4 defg, 0" with its line
        // breaks, the pattern is found at offset 15 and is 7 long, giving the 22 raw bytes that
        // are recorded. All of them are already in `pending`, so the loop below does not read.
        length = last + kLast.size();
      }
      while (pending.size() < length) {
        char chunk[4096];
        const std::size_t n = co_await stream.async_read_some(
            asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        pending.append(chunk, n);
      }
      request.body = pending.substr(0, length);
      pending.erase(0, length);
      // Recorded before `respond_` runs, so that a test can check what was sent even when the
      // reply is silence.
      requests.push_back(request);
      const Reply reply = respond_(request);
      // Leaves the stream open; the caller then stores it, so the client sees neither bytes nor a
      // close.
      if (!reply.answer) co_return;
      // `reply` is a local of this coroutine, so its bytes stay in place while the write is
      // suspended. An empty reply writes nothing and goes straight on to the close, which is how a
      // server that hangs up without answering is played.
      co_await asio::async_write(stream, asio::buffer(reply.bytes),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec || reply.close_after) {
        // Closing the socket without close_notify, as peers that just close do.
        stream.lowest_layer().close(ec);
        co_return;
      }
    }
  }

  tcp::acceptor acceptor_;
  std::function<Reply(const Received&)> respond_;
  // Null for plain TCP. It is not owned: the TLS tests keep the context in a local declared before
  // the server, so that it outlives it.
  ssl::context* tls_;
  // Finished connections are kept here and in `held_tls_` until the server is destroyed. Those
  // that `serve_stream` closed itself are stored too, already shut.
  std::vector<std::shared_ptr<tcp::socket>> held_;
  std::vector<std::shared_ptr<ssl::stream<tcp::socket>>> held_tls_;
};

// Builds a 200 answer whose header and server behaviour agree: without `keep_alive` it carries
// "connection: close" and the server closes, with it neither happens. Tests that need the two to
// disagree take only its `bytes` and set the flags themselves.
Reply ok_reply(std::string body = "ok", bool keep_alive = false) {
  return Reply{"HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n" +
                   (keep_alive ? "" : "connection: close\r\n") + "\r\n" + body,
               true, !keep_alive};
}

HttpClient make_client(asio::io_context& io, HttpClientSettings settings = {}) {
  auto client = HttpClient::create(io.get_executor(), std::move(settings));
  if (!client) throw std::runtime_error(client.error().message);
  // The client can be moved but not copied, so the result has to be an rvalue for its value to be
  // moved out.
  return std::move(client).value();
}

HttpRequest request_for(std::string method, std::string url, HttpHeaders headers = {},
                        std::string body = "",
                        std::optional<std::chrono::milliseconds> timeout = {},
                        std::size_t max_response_body = kDefaultMaxResponseBody) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.timeout = timeout;
  request.max_response_body = max_response_body;
  return request;
}

// Takes the request by value, so a test can send one from a const table and still keep the
// original.
Result<HttpResponse, HttpError> send(asio::io_context& io, HttpClient& client,
                                     HttpRequest request) {
  return run(io, client.send(std::move(request)));
}

TEST(HttpClientTest, RoundTripsRequestsAsWritten) {
  // `request.url` holds only a path here, because the port is known once the server runs.
  // `head_has` and `head_lacks` are searched in the lower-cased head, while `headers_back` must
  // match exactly, order and repeats included.
  struct Case {
    std::string name;
    HttpRequest request;
    std::string reply;
    std::vector<std::string> head_has;
    std::vector<std::string> head_lacks;
    std::string body_sent;
    HttpHeaders headers_back;
    std::string body_back;
  };
  // Each reply is followed by a close. In the framing case the request claims a length of 999 and
  // chunked encoding for the body "abc"; the head must show 3 and no trace of either claim. The
  // HEAD case announces 100 bytes that never come, and the client must neither wait for them nor
  // call the answer truncated.
  const std::vector<Case> cases = {
      {.name = "get",
       .request = request_for("GET", "/a/b%2Fc?x=1&y=%20", {}, "", {}, kDefaultMaxResponseBody),
       .reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Multi: a\r\nContent-Type: text/plain\r\n"
                "X-Multi: b\r\n\r\nok",
       .head_has = {"get /a/b%2fc?x=1&y=%20 http/1.1\r\n",
                    "\r\nhost: 127.0.0.1:", "\r\naccept: */*\r\n"},
       .head_lacks = {"user-agent", "content-length", "transfer-encoding", "connection"},
       .body_sent = "",
       .headers_back = {{"content-length", "2"},
                        {"x-multi", "a"},
                        {"content-type", "text/plain"},
                        {"x-multi", "b"}},
       .body_back = "ok"},
      {.name = "post",
       .request =
           request_for("POST", "/v1/items",
                       {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                       "{\"a\":1}", {}, kDefaultMaxResponseBody),
       .reply = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
       .head_has = {"post /v1/items http/1.1\r\n", "\r\ncontent-type: application/json\r\n",
                    "\r\naccept: application/json\r\n", "\r\ncontent-length: 7\r\n"},
       .head_lacks = {"*/*", "user-agent"},
       .body_sent = "{\"a\":1}",
       .headers_back = {{"content-length", "0"}},
       .body_back = ""},
      {.name = "empty post still frames its body",
       .request = request_for("POST", "/", {}, "", {}, kDefaultMaxResponseBody),
       .reply = "HTTP/1.1 204 No Content\r\n\r\n",
       .head_has = {"\r\ncontent-length: 0\r\n"},
       .head_lacks = {},
       .body_sent = "",
       .headers_back = {},
       .body_back = ""},
      {.name = "framing is the client's own",
       .request = request_for("PUT", "/",
                              {{"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}}, "abc"),
       .reply = "HTTP/1.1 204 No Content\r\n\r\n",
       .head_has = {"\r\ncontent-length: 3\r\n"},
       .head_lacks = {"content-length: 999", "chunked"},
       .body_sent = "abc",
       .headers_back = {},
       .body_back = ""},
      {.name = "interim answers are skipped",
       .request = request_for("GET", "/", {}, "", {}, kDefaultMaxResponseBody),
       .reply = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
                "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nyes",
       .head_has = {},
       .head_lacks = {},
       .body_sent = "",
       .headers_back = {{"content-length", "3"}},
       .body_back = "yes"},
      {.name = "head answer announces a body it does not carry",
       .request = request_for("HEAD", "/", {}, "", {}, kDefaultMaxResponseBody),
       .reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n",
       .head_has = {"head / http/1.1\r\n"},
       .head_lacks = {},
       .body_sent = "",
       .headers_back = {{"content-length", "100"}},
       .body_back = ""},
      {.name = "chunked answer",
       .request = request_for("GET", "/", {}, "", {}, kDefaultMaxResponseBody),
       .reply =
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       .head_has = {},
       .head_lacks = {},
       .body_sent = "",
       .headers_back = {{"transfer-encoding", "chunked"}},
       .body_back = "abcde"},
      {.name = "body up to the close over plain TCP",
       .request = request_for("GET", "/", {}, "", {}, kDefaultMaxResponseBody),
       .reply = "HTTP/1.1 200 OK\r\n\r\nuntil the end",
       .head_has = {},
       .head_lacks = {},
       .body_sent = "",
       .headers_back = {},
       .body_back = "until the end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    TestServer server(io, [&](const Received&) { return Reply{c.reply}; });
    HttpClient client = make_client(io);
    HttpRequest request = c.request;
    // Turns the table's path into a full URL on the port this server was given.
    request.url = server.url(request.url);
    auto result = send(io, client, request);
    ASSERT_TRUE(result.ok()) << result.error().message;
    ASSERT_EQ(server.requests.size(), 1u);
    for (const auto& want : c.head_has) EXPECT_THAT(server.requests[0].head, HasSubstr(want));
    for (const auto& absent : c.head_lacks) {
      EXPECT_THAT(server.requests[0].head, Not(HasSubstr(absent)));
    }
    EXPECT_EQ(server.requests[0].body, c.body_sent);
    EXPECT_EQ(result->headers, c.headers_back);
    EXPECT_EQ(result->body, c.body_back);
    // Over plain TCP even the body that ends with the close counts as complete; over TLS the same
    // answer is marked unconfirmed, as a later test checks.
    EXPECT_TRUE(result->body_complete);
  }
}

TEST(HttpClientTest, HandsBackRedirectsWithoutFollowing) {
  asio::io_context io;
  TestServer server(io, [](const Received&) {
    return Reply{"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"};
  });
  HttpClient client = make_client(io);
  auto result = send(io, client, request_for("GET", server.url("/here")));
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result->status, 302);
  // The server sent "Location" first and capitalised, so this checks both the lower-casing and the
  // kept order.
  EXPECT_EQ(result->headers[0], (std::pair<std::string, std::string>{"location", "/elsewhere"}));
  EXPECT_EQ(server.requests.size(), 1u);
}

TEST(HttpClientTest, GivesUpAtThePerRequestTimeout) {
  asio::io_context io;
  // Reads the request and then keeps the connection open in silence, so nothing but the timeout
  // can end the exchange.
  TestServer server(io, [](const Received&) { return Reply{"", false}; });
  HttpClient client = make_client(io);
  HttpRequest request =
      request_for("POST", server.url("/slow"),
                  {{"authorization", "Bearer " + ipc::fixtures::human_token("secret")}}, "x");
  request.timeout = 200ms;
  const auto started = std::chrono::steady_clock::now();
  auto result = send(io, client, request);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code(), "timeout");
  // The server took the whole request before going silent, so the caller must be told that it may
  // have been acted on, even though no answer came.
  EXPECT_TRUE(result.error().request_sent);
  EXPECT_FALSE(result.error().head_received);
  // The bearer token was built from the text "secret", so finding that word would mean a header
  // value had reached the error message.
  EXPECT_THAT(result.error().message, Not(HasSubstr("secret")));
  // The floor is exact on a steady clock; the ceiling only has to tell this
  // request's 200 ms from the client's own 120 s, with room for a loaded
  // machine and below the 20 s guard of run().
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);
}

TEST(HttpClientTest, ReportsEachFailureOfTheAnswer) {
  struct Case {
    std::string name;
    std::string reply;
    std::size_t max_body;
    HttpErrorKind kind;
    bool head_received;
  };
  // The two kinds of early close differ by where they fall: inside the head it is a failed
  // transport, after the head a truncated answer. The cap is tested three ways because the size
  // becomes known differently: 100 announced against 10 is over at once, two chunks of 8 pass 10
  // only with the second, and an unframed body only as its bytes add up. A bad length makes the
  // head itself invalid, so `head_received` stays false.
  const std::vector<Case> cases = {
      {.name = "announced length cut short",
       .reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789",
       .max_body = 1000,
       .kind = HttpErrorKind::response_truncated,
       .head_received = true},
      {.name = "chunked body without its last chunk",
       .reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       .max_body = 1000,
       .kind = HttpErrorKind::response_truncated,
       .head_received = true},
      {.name = "announced length over the cap",
       .reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'),
       .max_body = 10,
       .kind = HttpErrorKind::response_too_large,
       .head_received = true},
      {.name = "chunked body over the cap",
       .reply =
           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n01234567\r\n8\r\n01234567\r\n"
           "0\r\n\r\n",
       .max_body = 10,
       .kind = HttpErrorKind::response_too_large,
       .head_received = true},
      {.name = "body up to the close over the cap",
       .reply = "HTTP/1.1 200 OK\r\n\r\n" + std::string(100, 'x'),
       .max_body = 10,
       .kind = HttpErrorKind::response_too_large,
       .head_received = true},
      {.name = "not HTTP",
       .reply = "SMTP ready\r\n\r\n",
       .max_body = 1000,
       .kind = HttpErrorKind::malformed_response,
       .head_received = false},
      {.name = "bad length",
       .reply = "HTTP/1.1 200 OK\r\nContent-Length: many\r\n\r\n",
       .max_body = 1000,
       .kind = HttpErrorKind::malformed_response,
       .head_received = false},
      {.name = "closed before any answer",
       .reply = "",
       .max_body = 1000,
       .kind = HttpErrorKind::transport_failed,
       .head_received = false},
      {.name = "closed inside the head",
       .reply = "HTTP/1.1 200 OK\r\nContent-Le",
       .max_body = 1000,
       .kind = HttpErrorKind::transport_failed,
       .head_received = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    TestServer server(io, [&](const Received&) { return Reply{c.reply}; });
    HttpClient client = make_client(io);
    HttpRequest request = request_for("GET", server.url("/"));
    request.max_response_body = c.max_body;
    auto result = send(io, client, request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, c.kind) << result.error().message;
    EXPECT_EQ(result.error().head_received, c.head_received);
    // Holds for every case, since the server replies only after reading the whole request.
    EXPECT_TRUE(result.error().request_sent);
  }
}

TEST(HttpClientTest, RefusesRequestsItCannotSendSafely) {
  struct Case {
    std::string name;
    HttpRequest request;
  };
  // No server is listening for these. A client that tried to connect would report
  // "connect_failed", so the expected "invalid_request" shows that the check comes before any
  // connection is attempted. The two header cases carry the word "secret" so that a message
  // quoting the rejected header would be caught.
  const std::vector<Case> cases = {
      {"other scheme", request_for("GET", "ftp://127.0.0.1/")},
      {"relative URL", request_for("GET", "/v1/x")},
      {"user information", request_for("GET", "http://user:pw@127.0.0.1:1/")},
      {"port beyond 65535", request_for("GET", "http://127.0.0.1:99999/")},
      {"port zero", request_for("GET", "http://127.0.0.1:0/")},
      {"method with a space", request_for("GE T", "http://127.0.0.1:1/")},
      {"header value with a line break",
       request_for("GET", "http://127.0.0.1:1/", {{"authorization", "Bearer secret\r\nx: y"}})},
      {"header name with a colon", request_for("GET", "http://127.0.0.1:1/", {{"x:y", "secret"}})},
  };
  asio::io_context io;
  HttpClient client = make_client(io);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = send(io, client, c.request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), "invalid_request");
    EXPECT_FALSE(result.error().request_sent);
    EXPECT_THAT(result.error().message, Not(HasSubstr("secret")));
  }
}

TEST(HttpClientTest, ReportsARefusedConnection) {
  asio::io_context io;
  std::uint16_t port;
  {
    // Binds to a free port just to learn its number. Leaving the block closes the acceptor, so
    // nothing listens there when the client connects.
    tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = closed.local_endpoint().port();
  }
  HttpClient client = make_client(io);
  // The URL ends after the port, with no path, and must still get as far as connecting.
  auto result = send(io, client, request_for("GET", "http://127.0.0.1:" + std::to_string(port)));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code(), "connect_failed");
  EXPECT_FALSE(result.error().request_sent);
}

TEST(HttpClientTest, ReusesKeptAliveConnections) {
  // `connections` is the number the server should have accepted after two identical requests: 1
  // when the second reused the first's connection, 2 when it needed its own.
  struct Case {
    std::string name;
    Reply reply;
    std::chrono::milliseconds idle_timeout;
    std::chrono::milliseconds pause;
    int connections;
  };
  // The pauses decide what the client can know before the second request. 50 ms lets the server's
  // close arrive at the pooled connection, and 80 ms outlasts the 20 ms idle limit; with 0 ms the
  // second request follows directly.
  const std::vector<Case> cases = {
      {.name = "kept alive",
       .reply = ok_reply("ok", true),
       .idle_timeout = 90s,
       .pause = 0ms,
       .connections = 1},
      {.name = "server asks to close",
       .reply = ok_reply("ok", false),
       .idle_timeout = 90s,
       .pause = 0ms,
       .connections = 2},
      // The close comes after the client has taken the connection again: only
      // the answer's own "connection: close" keeps the next request off it.
      {.name = "server asks to close but closes late",
       .reply = Reply{ok_reply("ok", false).bytes, true, false},
       .idle_timeout = 90s,
       .pause = 0ms,
       .connections = 2},
      // The server says keep-alive but closes: the pooled connection is seen
      // to be dead and the second request goes out on a new one.
      {.name = "server closes anyway",
       .reply = Reply{ok_reply("ok", true).bytes, true, true},
       .idle_timeout = 90s,
       .pause = 50ms,
       .connections = 2},
      {.name = "idle longer than the pool keeps",
       .reply = ok_reply("ok", true),
       .idle_timeout = 20ms,
       .pause = 80ms,
       .connections = 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    TestServer server(io, [&](const Received&) { return c.reply; });
    HttpClientSettings settings;
    settings.pool_idle_timeout = c.idle_timeout;
    HttpClient client = make_client(io, settings);
    for (int i = 0; i < 2; ++i) {
      auto result = send(io, client, request_for("GET", server.url("/")));
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(result->body, "ok");
      // Runs the loop between the requests, so that the server's close and the pool's idle limit
      // take effect before the connection would be used again.
      if (c.pause.count() > 0) pause(io, c.pause);
    }
    EXPECT_EQ(server.connections, c.connections);
  }
}

// A request body given piece by piece, which may break off after its pieces.
class PieceSource final : public BodySource {
 public:
  PieceSource(std::vector<std::string> pieces, bool breaks)
      : pieces_(std::move(pieces)), breaks_(breaks) {}

  // Hands out the pieces in order, then reports either a failure or an empty optional, which means
  // the end. An empty string among the pieces is still a piece and not the end. The position only
  // moves forward, so each request needs a new source.
  asio::awaitable<Result<std::optional<std::string>, Error>> next() override {
    if (next_ < pieces_.size()) co_return std::optional<std::string>(pieces_[next_++]);
    if (breaks_) co_return fail(Error{"broken", "the source broke off"});
    co_return std::optional<std::string>();
  }

 private:
  std::vector<std::string> pieces_;
  bool breaks_;
  std::size_t next_ = 0;
};

// With its length, or without one in chunks.
TEST(HttpClientTest, SendsABodySourceWithItsLength) {
  // The defaults describe a 7-byte body sent with its length; the chunked cases override them.
  // `framing` and `body` are compared only when `succeeds` is true.
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool breaks;
    bool succeeds;
    std::optional<std::uint64_t> length = 7;
    // The framing line and the body as the server received them.
    std::string framing = "\r\ncontent-length: 7\r\n";
    std::string body = "abcdefg";
  };
  // Against the length of 7, "abc" gives 3 bytes and "abc" with "defgh" gives 8. In the chunked
  // case the empty middle piece must leave no trace, because a chunk of size 0 would end the body
  // before "defg".
  const std::vector<Case> cases = {
      {.name = "whole", .pieces = {"abc", "defg"}, .breaks = false, .succeeds = true},
      {.name = "short of its length", .pieces = {"abc"}, .breaks = false, .succeeds = false},
      {.name = "over its length", .pieces = {"abc", "defgh"}, .breaks = false, .succeeds = false},
      {.name = "breaks off", .pieces = {"abc"}, .breaks = true, .succeeds = false},
      {.name = "in chunks",
       .pieces = {"abc", "", "defg"},
       .breaks = false,
       .succeeds = true,
       .length = std::nullopt,
       .framing = "\r\ntransfer-encoding: chunked\r\n",
       .body = "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n"},
      {.name = "in chunks, breaks off",
       .pieces = {"abc"},
       .breaks = true,
       .succeeds = false,
       .length = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    TestServer server(io, [](const Received&) { return ok_reply(); });
    HttpClient client = make_client(io);
    // The plain body is set as well, to show that the source replaces it: "not this" must not
    // appear in what the server received.
    HttpRequest request = request_for("POST", server.url("/upload"), {}, "not this");
    request.body_source = std::make_shared<PieceSource>(c.pieces, c.breaks);
    request.body_source_length = c.length;
    auto result = send(io, client, request);
    if (c.succeeds) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      ASSERT_EQ(server.requests.size(), 1u);
      EXPECT_THAT(server.requests[0].head, HasSubstr(c.framing));
      EXPECT_EQ(server.requests[0].body, c.body);
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code(), "body_source_failed");
    EXPECT_TRUE(result.error().request_sent);
    // The connection is dropped with the request unfinished.
    pause(io, 50ms);
    // The server records complete requests only. For the source that runs over, this also means
    // the client may not send the first 4 bytes of "defgh", which would have filled the announced
    // 7.
    EXPECT_TRUE(server.requests.empty());
  }
}

// `status` stays 0 when the request failed before an answer's head came. `body` keeps the bytes
// that arrived before a failure, so a test can see both the partial body and the `error` that
// ended it.
struct Streamed {
  int status = 0;
  std::string body;
  std::string error;  // the code of the failure that ended the body, if any
};

// Reads an answer's body chunk by chunk, or drops it unread.
asio::awaitable<Streamed> send_streamed(HttpClient* client, HttpRequest request, bool read_body) {
  Streamed out;
  auto sent = co_await client->send_streaming(std::move(request));
  if (!sent.ok()) {
    out.error = sent.error().code();
    co_return out;
  }
  out.status = sent->status;
  // With `read_body` false the loop is skipped and `sent` is destroyed, reader included, before
  // the coroutine reports completion. The connection is thus already given up when the caller
  // starts its next request.
  while (read_body) {
    auto chunk = co_await sent->body.next_chunk();
    if (!chunk.ok()) {
      out.error = chunk.error().code();
      break;
    }
    // The outer result holds no error here, so an empty inner optional is the body's end. The loop
    // leaves on it and on an error, because the reader must not be asked again after either.
    if (!*chunk) break;
    out.body += **chunk;
  }
  co_return out;
}

TEST(HttpClientTest, HandsTheBodyOnAsItArrives) {
  asio::io_context io;
  TestServer server(io, [](const Received&) {
    return Reply{
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
        true, false};
  });
  HttpClient client = make_client(io);
  // A body read to its end frees the connection for the next request; one
  // dropped unread closes it.
  for (const bool read_body : {true, true, false, true}) {
    auto got = run(io, send_streamed(&client, request_for("GET", server.url("/")), read_body));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, read_body ? "abcde" : "");
    EXPECT_EQ(got.error, "");
  }
  EXPECT_EQ(server.connections, 2);

  // The total timeout still runs while the body is read.
  TestServer stalling(io, [](const Received&) {
    // Announces 10 bytes, sends 3 and keeps the connection open. A close at this point would end
    // the body as truncated and hide the timeout.
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, false};
  });
  auto got =
      run(io, send_streamed(&client, request_for("GET", stalling.url("/"), {}, "", 200ms), true));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "abc");
  EXPECT_EQ(got.error, "timeout");
}

// A throw-away CA and leaf certificates made with the openssl tool.
class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new ::brackwen::testing::TestCa();
    ASSERT_TRUE(ca_->ok());
    ASSERT_TRUE(ca_->issue_leaf("good", "DNS:localhost,IP:127.0.0.1"));
    ASSERT_TRUE(ca_->issue_leaf("wrong", "DNS:wrong.example"));
  }
  static void TearDownTestSuite() {
    delete ca_;
    ca_ = nullptr;
  }

  static std::string read(const std::string& name) { return ca_->read(name); }

  // The returned context must outlive the server that uses it, since `TestServer` keeps a plain
  // pointer. Both file loads throw when a file cannot be used, which fails the test before any
  // connection is made.
  static std::unique_ptr<ssl::context> server_context(const std::string& leaf) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    context->use_certificate_chain_file(ca_->file(leaf + ".pem").string());
    context->use_private_key_file(ca_->file(leaf + ".key").string(), ssl::context::pem);
    return context;
  }

  // Adds the test CA's certificate only in builds that define the macro. In others it returns
  // plain defaults, and `SetUp` skips the tests before they get this far.
  static HttpClientSettings trusting_test_root() {
    HttpClientSettings settings;
#ifdef BRACKWEN_TEST_TLS_ROOTS
    settings.tls.extra_test_root_pem = read("ca.pem");
#endif
    return settings;
  }

  void SetUp() override {
#ifndef BRACKWEN_TEST_TLS_ROOTS
    // Skipping in `SetUp` keeps the test body from running, so builds without the macro report
    // these tests as skipped and not as failed.
    GTEST_SKIP() << "this build cannot trust a test root";
#endif
  }

  static ::brackwen::testing::TestCa* ca_;
};

::brackwen::testing::TestCa* HttpsTest::ca_ = nullptr;

TEST_F(HttpsTest, VerifiesTheServerAgainstItsName) {
  struct Case {
    std::string name;
    std::string leaf;
    std::string host;
    bool trust_test_root;
    bool succeeds;
  };
  // Each failing case breaks one thing. The "wrong" leaf is signed by the trusted CA but lacks the
  // name or address asked for; in the last case the name fits and only the root is unknown. Either
  // fault alone must be enough to refuse.
  const std::vector<Case> cases = {
      {.name = "name in the certificate",
       .leaf = "good",
       .host = "localhost",
       .trust_test_root = true,
       .succeeds = true},
      {.name = "address in the certificate",
       .leaf = "good",
       .host = "127.0.0.1",
       .trust_test_root = true,
       .succeeds = true},
      {.name = "another name only",
       .leaf = "wrong",
       .host = "localhost",
       .trust_test_root = true,
       .succeeds = false},
      {.name = "another name, reached by address",
       .leaf = "wrong",
       .host = "127.0.0.1",
       .trust_test_root = true,
       .succeeds = false},
      {.name = "root not trusted",
       .leaf = "good",
       .host = "localhost",
       .trust_test_root = false,
       .succeeds = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto context = server_context(c.leaf);
    TestServer server(
        io, [](const Received&) { return ok_reply("secure", true); }, context.get());
    HttpClient client =
        make_client(io, c.trust_test_root ? trusting_test_root() : HttpClientSettings{});
    const std::string url = "https://" + c.host + ":" + std::to_string(server.port()) + "/";
    auto result = send(io, client, request_for("GET", url));
    if (c.succeeds) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(result->body, "secure");
      // The second request rides the same TLS connection.
      auto again = send(io, client, request_for("GET", url));
      ASSERT_TRUE(again.ok()) << again.error().message;
      EXPECT_EQ(server.connections, 1);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code(), "tls_failed") << result.error().message;
      EXPECT_FALSE(result.error().request_sent);
      // The certificate is judged before anything is sent, so neither the head nor the body of the
      // request may reach a server that failed the check.
      EXPECT_TRUE(server.requests.empty());
    }
  }
}

// TLS joins the head and the body into one record of up to 64 KiB; what
// does not fit follows in later writes, and the server must get it all.
TEST_F(HttpsTest, SendsBodiesWholeAroundTheJoinedFirstRecord) {
  asio::io_context io;
  auto context = server_context("good");
  TestServer server(
      io, [](const Received&) { return ok_reply("ok", true); }, context.get());
  HttpClient client = make_client(io, trusting_test_root());
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/";
  // 65,436 bytes leave 100 bytes below 64 KiB for the head, 65,536 fill the limit before any head
  // is added, and 307,200 need several further writes. All four go to one server that keeps the
  // connection alive.
  for (const std::size_t size : {std::size_t{10}, std::size_t{64 * 1024 - 100},
                                 std::size_t{64 * 1024}, std::size_t{300 * 1024}}) {
    SCOPED_TRACE(size);
    std::string body(size, 'b');
    // Puts a letter that varies with its position at every 997th byte: "a" at 0, "j" at 997, "s"
    // at 1994. A body of the right length with a block lost, repeated or moved would then be
    // likely to differ.
    for (std::size_t i = 0; i < size; i += 997) body[i] = static_cast<char>('a' + i % 26);
    auto result = send(io, client, request_for("POST", url, {}, body));
    ASSERT_TRUE(result.ok()) << result.error().message;
    ASSERT_FALSE(server.requests.empty());
    // Compares with `==` inside `EXPECT_TRUE` so that a failure prints the two sizes and not up to
    // 300 KiB of text.
    EXPECT_TRUE(server.requests.back().body == body)
        << "received " << server.requests.back().body.size() << " of " << size << " bytes";
  }
}

TEST_F(HttpsTest, MarksABodyCutByAPlainCloseAsUnconfirmed) {
  struct Case {
    std::string name;
    std::string reply;
    bool ok;
    bool body_complete;
  };
  // The server closes without close_notify in all three. That leaves doubt only where the close is
  // what marks the end: 4 bytes received of 4 announced are complete whatever follows, and 5 of 40
  // are an error. `body_complete` is not compared in the failing case.
  const std::vector<Case> cases = {
      {.name = "body up to the close",
       .reply = "HTTP/1.1 200 OK\r\n\r\nall of it?",
       .ok = true,
       .body_complete = false},
      {.name = "announced length, then a close",
       .reply = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfull",
       .ok = true,
       .body_complete = true},
      {.name = "announced length cut short",
       .reply = "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\nshort",
       .ok = false,
       .body_complete = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto context = server_context("good");
    TestServer server(
        io, [&](const Received&) { return Reply{c.reply}; }, context.get());
    HttpClient client = make_client(io, trusting_test_root());
    auto result = send(io, client, request_for("GET", server.url("/", "https")));
    ASSERT_EQ(result.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(result->body_complete, c.body_complete);
    } else {
      EXPECT_EQ(result.error().code(), "response_truncated");
    }
  }
}

TEST_F(HttpsTest, ConnectTimeoutCoversTheHandshake) {
  asio::io_context io;
  // A plain TCP server that reads the ClientHello and never answers it.
  TestServer server(io, [](const Received&) { return Reply{"", false}; });
  // Checks the stream layer directly first, where the code is "connect_timeout". The TCP
  // connection itself succeeds, so the 200 ms must still be running during the handshake.
  auto outcome =
      run(io, async_connect_stream(io.get_executor(), Endpoint{"https", "127.0.0.1", server.port()},
                                   std::chrono::milliseconds(200)));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().code, "connect_timeout");

  HttpClientSettings settings = trusting_test_root();
  // Only the connect timeout is shortened; the total one keeps its default of 120 s and plays no
  // part.
  settings.connect_timeout = 200ms;
  HttpClient client = make_client(io, settings);
  auto result = send(io, client, request_for("GET", server.url("/", "https")));
  ASSERT_FALSE(result.ok());
  // Through the client the same stall is a failed connection. It is not "tls_failed", as no
  // certificate was rejected, nor "timeout", which stands for the total limit.
  EXPECT_EQ(result.error().code(), "connect_failed");
}

}  // namespace
}  // namespace brackwen::net
