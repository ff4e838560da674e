// The local API's requests as the Daemon reads them: the bytes a client
// sends go through the Daemon's own connection (the head reader, the
// control-byte path and the parser, the body framing), and each request
// through the dispatcher's checks that wait for nothing: target, host,
// canonical path, route, query, credential, API origin, expected actor, the
// cached-read path, and a JSON body read to its end.
#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-ipc/local_api.h"
#include "local-ipc/net/byte_stream.h"
#include "local-ipc/net/stop_signal.h"
#include "local-ipc/origin.h"
#include "runtime/auth/principal.h"
#include "runtime/daemon/cached_read_paths.h"
#include "runtime/daemon/json_body.h"
#include "runtime/daemon/local_server.h"
#include "runtime/daemon/request_checks.h"
#include "runtime/daemon/route_table.h"
#include "testing/fuzz/fuzz_target.h"
#include "testing/manual_clock.h"

namespace {

using namespace brackwen;
namespace asio = boost::asio;
using boost::system::error_code;

// A client's bytes, handed out in pieces of changing sizes so that a head
// or a chunk is read across several reads, then the end of the stream.
// What the server writes is dropped.
class ScriptedClient final : public net::Transport {
 public:
  ScriptedClient(asio::any_io_executor executor, std::string_view input)
      : executor_(std::move(executor)), input_(input) {}

  asio::any_io_executor get_executor() override { return executor_; }

  void async_read_some(asio::mutable_buffer buffer, net::ReadWriteHandler handler) override {
    static constexpr std::array<std::size_t, 7> kPieces = {1, 2, 3, 5, 8, 13, 4096};
    error_code ec;
    std::size_t n = 0;
    if (!open_) {
      ec = asio::error::bad_descriptor;
    } else if (offset_ == input_.size()) {
      ec = asio::error::eof;
    } else {
      n = std::min({buffer.size(), kPieces[reads_++ % kPieces.size()], input_.size() - offset_});
      std::copy_n(input_.data() + offset_, n, static_cast<char*>(buffer.data()));
      offset_ += n;
    }
    complete(std::move(handler), ec, n);
  }

  void async_write_some(net::WriteBuffers buffers, net::ReadWriteHandler handler) override {
    std::size_t n = 0;
    for (const auto& buffer : buffers) n += buffer.size();
    complete(std::move(handler), open_ ? error_code() : asio::error::bad_descriptor, n);
  }

  void async_shutdown(net::ShutdownHandler handler) override {
    asio::post(executor_,
               [handler = std::move(handler)]() mutable { std::move(handler)(error_code()); });
  }

  void close() override { open_ = false; }
  bool is_open() const override { return open_; }
  bool idle_alive() override { return open_ && offset_ < input_.size(); }

 private:
  // Completions run from the loop, never inside the call that starts them.
  void complete(net::ReadWriteHandler handler, error_code ec, std::size_t n) {
    asio::post(executor_,
               [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
  }

  asio::any_io_executor executor_;
  std::string_view input_;
  std::size_t offset_ = 0;
  std::size_t reads_ = 0;
  bool open_ = true;
};

// The local read rule of the route key, as the dispatcher reads the header.
daemon::LocalReadRule local_read_of(const daemon::LocalRequest& request) {
  if (!request.has_header(ipc::kLocalReadHeader)) return daemon::LocalReadRule::kAbsent;
  if (daemon::header_text(request, ipc::kLocalReadHeader) == ipc::kLocalReadSnapshot) {
    return daemon::LocalReadRule::kSnapshot;
  }
  return daemon::LocalReadRule::kPresent;
}

// The dispatcher's checks that need neither the store nor the remote
// service, in its order, each on whatever the request gives.
void check_request(const daemon::LocalRequest& request) {
  const auto target = daemon::split_origin_form(request.target);
  (void)daemon::header_text(request, "host");
  if (target) {
    (void)daemon::is_canonical_local_path(target->path);
    (void)daemon::find_route(daemon::RouteKey{daemon::method_bit(request.method), target->path,
                                              target->query.has_value(), local_read_of(request)});
    (void)daemon::query_has_format_key(target->query);
    (void)daemon::cached_read_for_path(target->path);
  }
  const auto api_base = daemon::header_text(request, ipc::kApiBaseHeader);
  std::optional<std::string> origin;
  if (api_base) origin = ipc::normalize_origin(*api_base);
  if (auto authorization = daemon::header_text(request, "authorization")) {
    if (auto pair = daemon::split_header_at_space(*authorization)) {
      if (auto credential = daemon::bearer_credential(*pair)) {
        (void)auth::make_principal(origin.value_or("https://api.tolve.example"), *credential);
      }
    }
  }
  (void)daemon::header_text(request, ipc::kExpectActorHeader);
}

// The largest body the fuzzer's requests are read with, and how long a read
// may take; the client's bytes are all there, so it never waits.
constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr auto kBodyDeadline = std::chrono::seconds(5);

// NUL, CR and LF frame the message: the parser refuses them, and the bytes
// hidden from it never stand in for them, so none reaches a handler.
bool holds_framing_byte(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The header lines of the input's first head as the client wrote them, names
// in lower case and values without the blanks around them, when the head
// is plain enough to say so without a parser of its own: every line ended
// by CR LF, no line folded onto the one before, and a byte above 0x7E that
// the head does not hold, which the hidden control bytes can stand in as.
// Their values must reach the handler byte for byte, control bytes
// included, in the parser's order.
std::optional<Headers> plain_first_head(std::string_view input) {
  const std::size_t end = input.find("\r\n\r\n");
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  const std::string_view head = input.substr(0, end + 2);
  std::array<bool, 128> high{};
  for (std::size_t i = 0; i < head.size(); ++i) {
    const auto byte = static_cast<unsigned char>(head[i]);
    if (byte >= 0x80) high[byte - 0x80] = true;
    if (byte == '\r' && head[i + 1] != '\n') return std::nullopt;
    if (byte == '\n' && (i == 0 || head[i - 1] != '\r')) return std::nullopt;
  }
  if (std::find(high.begin(), high.end(), false) == high.end()) return std::nullopt;
  Headers headers;
  std::size_t line = head.find("\r\n") + 2;
  while (line < head.size()) {
    const std::size_t line_end = head.find("\r\n", line);
    const std::string_view text = head.substr(line, line_end - line);
    line = line_end + 2;
    const std::size_t colon = text.find(':');
    if (text.empty() || text.front() == ' ' || text.front() == '\t' ||
        colon == std::string_view::npos) {
      return std::nullopt;
    }
    std::string name(text.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = text.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // The parser puts a repeat of a name after that name's last value.
    const auto last = std::find_if(headers.rbegin(), headers.rend(),
                                   [&](const auto& header) { return header.first == name; });
    headers.emplace(last == headers.rend() ? headers.end() : last.base(), std::move(name),
                    std::string(value));
  }
  return headers;
}

// What the handler is to find: the first request's headers, when the input
// says what they are.
struct Expected {
  std::optional<Headers> first_headers;
  bool first_seen = false;
};

asio::awaitable<daemon::LocalResponse> handle(daemon::LocalRequest request,
                                              std::shared_ptr<Expected> expected) {
  if (holds_framing_byte(request.method) || holds_framing_byte(request.target)) std::abort();
  for (const auto& [name, value] : request.headers) {
    if (holds_framing_byte(name) || holds_framing_byte(value)) std::abort();
  }
  if (!expected->first_seen) {
    expected->first_seen = true;
    if (expected->first_headers && request.headers != *expected->first_headers) std::abort();
  }
  check_request(request);
  if (request.body_stream) {
    auto reading = daemon::read_json_body(request, kBodyLimit, kBodyDeadline);
    auto body = co_await std::move(reading);
    (void)body;
  }
  daemon::LocalResponse response;
  response.headers.emplace_back("content-type", "application/json");
  response.body = "{}";
  co_return response;
}

void read_local_request(std::string_view input) {
  // A clock that stands still, so that the idle timeout never ends a
  // connection while its bytes are read; it outlives the loop's timers.
  const ManualClock clock;
  asio::io_context io;
  net::ByteStream stream(std::make_unique<ScriptedClient>(io.get_executor(), input));
  auto stop = std::make_shared<net::StopSignal>();
  auto expected = std::make_shared<Expected>(Expected{plain_first_head(input)});
  daemon::LocalHandler handler = [expected](daemon::LocalRequest request) {
    return handle(std::move(request), expected);
  };
  asio::co_spawn(
      io,
      // No socket lies under the scripted client: its handler never asks
      // whether the client is still there.
      daemon::serve_local_connection(std::move(stream), -1, std::move(handler), stop, clock),
      [](std::exception_ptr thrown) {
        if (thrown) std::abort();
      });
  io.run();
}

}  // namespace

namespace brackwen::fuzz {

std::span<const FuzzTarget> area_targets() {
  static constexpr FuzzTarget kTargets[] = {{"local_request", read_local_request}};
  return kTargets;
}

}  // namespace brackwen::fuzz
