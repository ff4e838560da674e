/*
 * Keeps a profile listening by repeating one cycle: fetch a ticket over HTTP, check it, run a
 * WebSocket session until it ends or its bound elapses, then pause. Within a session each text
 * message is split into lines, and the kind of each line decides whether the wake callback runs, a
 * ping is answered or the session ends. The loop and each session run on strands of their own. A
 * failed ticket or session leads to the pause and the next attempt, while cancellation ends the
 * loop.
 */
#include "runtime/realtime/realtime_client.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "local-ipc/json_strict.h"
#include "local-ipc/local_api.h"
#include "local-ipc/net/byte_stream.h"
#include "local-ipc/net/clock_timer.h"
#include "local-ipc/net/http_client.h"
#include "local-ipc/net/run_on.h"
#include "local-ipc/origin.h"
#include "local-ipc/url_host.h"
#include "runtime/auth/principal.h"

namespace brackwen::realtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using SteadyTime = Clock::SteadyTime;

namespace {

constexpr std::string_view kSchemeSeparator = "://";

// Where a session connects: the endpoint, and the Host header and request
// target of the opening handshake.
struct SessionTarget {
  // Its scheme is "http" or "https" rather than "ws" or "wss", and an IPv6 host stands here
  // without brackets, while the Host header below keeps them.
  net::Endpoint endpoint;
  std::string host;
  std::string path;
};

// Reads the URL the way the origin rules read it (which already accepted
// it), so that the host connected to is the one that was checked.
std::optional<SessionTarget> parse_session_url(std::string_view url) {
  const std::size_t separator = url.find(kSchemeSeparator);
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = url.substr(0, separator);
  SessionTarget target;
  std::uint16_t default_port = 0;
  if (scheme == "ws") {
    target.endpoint.scheme = "http";
    default_port = 80;
  } else if (scheme == "wss") {
    target.endpoint.scheme = "https";
    default_port = 443;
  } else {
    return std::nullopt;
  }
  const std::string_view rest = url.substr(separator + kSchemeSeparator.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  // Without a slash the whole rest is the authority and the request target becomes "/".
  const std::string_view path = slash == std::string_view::npos ? "/" : rest.substr(slash);

  // Finds the first colon outside brackets, so that the colons of an IPv6 address are not taken
  // for the port's. In "[::1]:8080" it is the one at index 5, which leaves "[::1]" as the host.
  std::size_t port_colon = std::string_view::npos;
  bool inside_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') inside_brackets = true;
    if (authority[i] == ']') inside_brackets = false;
    if (authority[i] == ':' && !inside_brackets) {
      port_colon = i;
      break;
    }
  }
  const auto host = ipc::parse_url_host(authority.substr(0, port_colon));
  if (!host) return std::nullopt;
  std::uint32_t port = default_port;
  // A colon with nothing after it keeps the default port.
  if (port_colon != std::string_view::npos && port_colon + 1 < authority.size()) {
    port = 0;
    for (const char c : authority.substr(port_colon + 1)) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so the value never exceeds 655359 before it is refused and
      // cannot overflow.
      if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
  }
  target.endpoint.port = static_cast<std::uint16_t>(port);
  target.endpoint.host = host->serialized;
  if (host->kind == ipc::UrlHost::Kind::kIpv6) {
    // Drops the brackets of the serialized form: "[::1]" becomes "::1".
    target.endpoint.host = target.endpoint.host.substr(1, target.endpoint.host.size() - 2);
  }
  target.host = host->serialized;
  // The Host header names the port only when it differs from the scheme's default: 8443 is
  // appended for "wss", 443 is not.
  if (port != default_port) target.host += ":" + std::to_string(port);
  // Bytes outside ASCII go escaped, as a URL parser would send them.
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      constexpr char kHex[] = "0123456789ABCDEF";
      target.path += '%';
      // The high half of the byte comes first: 0xC3 becomes "%C3".
      target.path += kHex[byte >> 4];
      target.path += kHex[byte & 0xF];
    } else {
      target.path += c;
    }
  }
  return target;
}

// Accepts the integer 1 only. The parser keeps 1.0 as a floating-point number, so it fails both
// tests, as does the string "1".
bool is_integer_one(const nlohmann::ordered_json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 1;
  if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
  return false;
}

// A member that is a JSON object, looked up on a value of any kind.
const nlohmann::ordered_json* object_member(const nlohmann::ordered_json& value,
                                            std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  if (found == value.end() || !found->is_object()) return nullptr;
  return &*found;
}

bool has_integer_id_one(const nlohmann::ordered_json& value) {
  if (!value.is_object()) return false;
  const auto id = value.find("id");
  return id != value.end() && is_integer_one(*id);
}

// The lines of a text message: split at each line feed, one carriage return
// before it removed.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into text, which must outlive them. There is at least one line, and a closing
  // line feed adds an empty last one. "a\r\nb\r" gives "a" and "b\r", since a carriage return is
  // dropped only before a line feed.
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

using WebSocket = websocket::stream<net::ByteStream>;

// The session's connection, shared with the deadline handler, which closes
// it to abort whatever step is under way.
struct SessionIo {
  SessionIo(const asio::any_io_executor& executor, const Clock& clock)
      : deadline(executor, clock) {}
  net::ClockTimer deadline;
  std::optional<WebSocket> ws;
};

// Called once for the connect and again for the session, the second call moving the deadline. A
// wait that ends with an error closes nothing, and the weak pointer keeps a pending wait from
// holding a finished session's connection open.
void arm_deadline(const std::shared_ptr<SessionIo>& io, SteadyTime when) {
  io->deadline.expires_at(when);
  io->deadline.async_wait([weak = std::weak_ptr<SessionIo>(io)](const error_code& ec) {
    if (ec) return;
    // Closes the stream beneath the WebSocket without a closing handshake, which could itself wait
    // on a peer that no longer answers.
    if (auto held = weak.lock(); held && held->ws) held->ws->next_layer().close();
  });
}

// Runs on its own strand: the deadline handler never runs beside a step.
// Once cancelled, the next wait it would start throws instead, which ends the
// session even when the cancellation reached no operation in flight.
asio::awaitable<void> session_on_strand(std::string url, std::string token, WakeCallback mark_due,
                                        SteadyTime bound_end, RealtimeOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  const auto target = parse_session_url(url);
  if (!target) co_return;

  const SteadyTime start = options.clock->now_steady();
  // The earlier limit wins: a ticket with two seconds left allows two seconds for connecting, even
  // when the connect timeout is five.
  const SteadyTime connect_end = std::min(bound_end, start + options.timing.connect_timeout);
  const auto connect_left =
      std::chrono::duration_cast<std::chrono::milliseconds>(connect_end - start);
  // The cast drops fractions of a millisecond, so less than one whole millisecond counts as no
  // time left.
  if (connect_left.count() <= 0) co_return;
  auto stream =
      co_await net::async_connect_stream(executor, target->endpoint, connect_left, options.tls);
  if (!stream) co_return;

  auto io = std::make_shared<SessionIo>(executor, *options.clock);
  io->ws.emplace(std::move(stream).value());
  WebSocket& ws = *io->ws;
  // The same end covers the connection and the opening handshake: when the stream took three of
  // five seconds, the handshake has two left.
  arm_deadline(io, connect_end);
  ws.read_message_max(kMaxMessageSize);
  error_code ec;
  co_await ws.async_handshake(target->host, target->path,
                              asio::redirect_error(asio::use_awaitable, ec));
  // The deadline can close the stream just as the handshake completes without an error, hence the
  // second test.
  if (ec || !ws.next_layer().is_open()) co_return;
  // Replaces the connect deadline, which would otherwise cut off the established session.
  arm_deadline(io, bound_end);

  ws.text(true);
  // The write only refers to these bytes, so they need a name that lives until it completes.
  const std::string hello = realtime_connect_message(token);
  co_await ws.async_write(asio::buffer(hello), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;

  static constexpr std::string_view kPong = "{}";
  // Publications seen before the reply to the connect message do not wake the sync.
  bool connected = false;
  beast::flat_buffer buffer;
  for (;;) {
    // Reading appends to the buffer, so the previous message has to go first.
    buffer.clear();
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (!ws.got_text()) continue;
    const std::string text = beast::buffers_to_string(buffer.data());
    // One message may hold several lines, handled in order. Each pong is awaited before the next
    // line, so two writes never overlap, and an end line leaves the lines after it unhandled.
    for (const RealtimeMessageKind kind : realtime_message_kinds(text)) {
      switch (kind) {
        case RealtimeMessageKind::connected:
          connected = true;
          // A sync is due at once, because publications made while no session was open were not
          // heard.
          mark_due();
          break;
        case RealtimeMessageKind::publication:
          if (connected) mark_due();
          break;
        case RealtimeMessageKind::ping:
          co_await ws.async_write(asio::buffer(kPong.data(), kPong.size()),
                                  asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          break;
        case RealtimeMessageKind::ignored:
          break;
        case RealtimeMessageKind::end:
          co_return;
      }
    }
  }
}

// Called with co_await, this runs on the caller's own chain of coroutines and so sees the
// cancellation state of the loop itself.
asio::awaitable<bool> cancelled() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The ticket of the principal, or none for any failure of the request.
asio::awaitable<std::optional<records::Ticket>> fetch_ticket(std::shared_ptr<net::HttpClient> http,
                                                             auth::Principal principal,
                                                             std::chrono::milliseconds timeout) {
  // Sent with the request and expected back unchanged in the response's actor header.
  const std::string kind(auth::kind_name(principal));
  net::HttpRequest request;
  request.method = "GET";
  request.url = principal.origin + std::string(realtime_ticket_path(principal));
  request.headers.emplace_back(ipc::kExpectActorHeader, kind);
  request.headers.emplace_back("authorization", "Bearer " + principal.token);
  request.timeout = timeout;
  // The client gives up as soon as the body would pass this size.
  request.max_response_body = kMaxTicketBody;
  auto response = co_await http->send(std::move(request));
  if (!response || response->status != 200) co_return std::nullopt;
  int actors = 0;
  bool actor_matches = false;
  for (const auto& [name, value] : response->headers) {
    if (name != ipc::kActorHeader) continue;
    ++actors;
    actor_matches = value == kind;
  }
  // Exactly one actor header must be present; two are refused even when both carry the right kind.
  if (actors != 1 || !actor_matches) co_return std::nullopt;
  auto ticket = records::read_ticket(response->body);
  if (!ticket) co_return std::nullopt;
  co_return std::move(ticket).value();
}

asio::awaitable<void> client_on_strand(std::shared_ptr<net::HttpClient> http,
                                       auth::Principal principal, WakeCallback mark_due,
                                       RealtimeOptions options) {
  // Cancellation is looked for after every wait, so that the loop ends
  // quietly rather than through an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto ticket = co_await fetch_ticket(http, principal, options.timing.ticket_timeout);
    if (co_await cancelled()) co_return;
    // A missing ticket and a refused one both give no bound, and the loop goes straight to the
    // pause.
    const auto bound = ticket ? accept_realtime_ticket(*ticket, principal, *options.clock,
                                                       options.timing.longest_session)
                              : std::nullopt;
    if (bound) {
      // When the context cannot be made, tls stays null and the next "wss" ticket tries again.
      if (!options.tls && ticket->url.starts_with("wss://")) {
        // One context for all later sessions; without one each connect
        // would load the system roots again.
        if (auto made = net::make_tls_context()) options.tls = std::move(made).value();
      }
      co_await realtime_session(ticket->url, ticket->token, mark_due, *bound, options);
      if (co_await cancelled()) co_return;
    }
    // Every outcome passes through this pause, so a service that keeps refusing is not asked in a
    // tight loop.
    co_await net::sleep_until(*options.clock, options.clock->now_steady() + options.timing.pause);
    if (co_await cancelled()) co_return;
  }
}

}  // namespace

bool check_realtime_url(std::string_view url, std::string_view api_origin) {
  const std::size_t separator = url.find(kSchemeSeparator);
  if (separator == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, separator);
  const std::string_view rest = url.substr(separator + kSchemeSeparator.size());
  std::string candidate;
  if (scheme == "ws") {
    if (!api_origin.starts_with("http://")) return false;
    candidate = "http://";
  } else if (scheme == "wss") {
    candidate = "https://";
  } else {
    return false;
  }
  candidate += rest;
  return ipc::normalize_origin(candidate).has_value();
}

// The order of the tests decides. A reply counts only with id 1, the id the connect message sends,
// and a push holding both "disconnect" and "pub" means the end. An empty object is a ping, and
// whatever is left over is ignored.
RealtimeMessageKind classify_realtime_message(const nlohmann::ordered_json& value) {
  if (has_integer_id_one(value)) {
    if (object_member(value, "connect")) return RealtimeMessageKind::connected;
    if (object_member(value, "error")) return RealtimeMessageKind::end;
  }
  if (const auto* push = object_member(value, "push")) {
    if (object_member(*push, "disconnect")) return RealtimeMessageKind::end;
    if (object_member(*push, "pub")) return RealtimeMessageKind::publication;
  }
  if (value.is_object() && value.empty()) return RealtimeMessageKind::ping;
  return RealtimeMessageKind::ignored;
}

// The text "{}\n" gives a single ping, since the empty line after the feed is not a JSON value.
std::vector<RealtimeMessageKind> realtime_message_kinds(std::string_view text) {
  std::vector<RealtimeMessageKind> kinds;
  for (const std::string_view line : split_lines(text)) {
    auto value = ipc::parse_json_strict(line);
    if (value) kinds.push_back(classify_realtime_message(*value));
  }
  return kinds;
}

std::string realtime_connect_message(std::string_view token) {
  // nlohmann::json keeps members in name order: "connect" before "id".
  nlohmann::json message;
  message["connect"]["token"] = std::string(token);
  message["id"] = 1;
  // Invalid UTF-8 in the token is replaced with U+FFFD; the default handler would throw instead.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string_view realtime_ticket_path(const auth::Principal& principal) {
  return auth::is_human(principal) ? kHumanTicketPath : kAgentTicketPath;
}

std::optional<std::chrono::milliseconds> accept_realtime_ticket(const records::Ticket& ticket,
                                                                const auth::Principal& principal,
                                                                const Clock& clock,
                                                                std::chrono::milliseconds longest) {
  if (ticket.token.empty() || ticket.token == principal.token) return std::nullopt;
  if (!check_realtime_url(ticket.url, principal.origin)) return std::nullopt;
  // An expiry equal to the current time is already too late.
  if (!(ticket.expires_at > json::Timestamp::from_sys_time(clock.now_utc()))) {
    return std::nullopt;
  }
  const std::string_view channel_prefix = auth::is_human(principal) ? "user:usr_" : "agent:agtc_";
  if (!ticket.channel.starts_with(channel_prefix)) return std::nullopt;

  // Whole seconds first, so that an expiry centuries ahead cannot overflow.
  const json::Timestamp now = json::Timestamp::from_sys_time(clock.now_utc());
  const auto whole = ticket.expires_at.seconds - now.seconds;
  // The extra second allows for the fractions left out so far and for a limit that is not whole
  // seconds. With a limit of 1500 ms, a difference of 2 whole seconds may really be 1.2 s, so it
  // goes on to the exact calculation, while 3 returns the limit.
  if (whole > std::chrono::duration_cast<std::chrono::seconds>(longest) + std::chrono::seconds(1)) {
    return longest;
  }
  // The fractions are subtracted as signed values, as the current one may be larger: an expiry at
  // 10.2 s and a time of 8.7 s give 2 s minus 500 ms, so 1500 ms.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      whole + std::chrono::nanoseconds(static_cast<std::int64_t>(ticket.expires_at.nanoseconds) -
                                       static_cast<std::int64_t>(now.nanoseconds)));
  // The clock was read a second time above, so the expiry may have passed since the first check;
  // the negative rest then becomes zero, and a session given zero ends before it connects.
  return std::clamp(left, std::chrono::milliseconds(0), longest);
}

asio::awaitable<void> realtime_session(std::string url, std::string token, WakeCallback mark_due,
                                       std::chrono::milliseconds bound, RealtimeOptions options) {
  // Fixed before the switch to the strand, so that any wait to get onto it counts against the
  // bound.
  const SteadyTime bound_end = options.clock->now_steady() + bound;
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  try {
    co_await net::run_on(
        strand, session_on_strand(std::move(url), std::move(token), std::move(mark_due), bound_end,
                                  std::move(options)));
  } catch (const std::exception&) {
    // However the session failed, it has ended; nothing is reported.
  }
}

// The loop's coroutine takes over the arguments and keeps the HTTP client alive through its shared
// pointer, but options holds the clock only as a plain pointer.
asio::awaitable<void> run_realtime_client(std::shared_ptr<net::HttpClient> http,
                                          auth::Principal principal, WakeCallback mark_due,
                                          RealtimeOptions options) {
  // The loop runs on a strand of its own, so that cancellation reaches it
  // through the strand whatever executor the caller runs on.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  try {
    co_await net::run_on(strand, client_on_strand(std::move(http), std::move(principal),
                                                  std::move(mark_due), std::move(options)));
  } catch (const std::exception&) {
    // Only cancellation ends the loop, and it ends it quietly.
  }
}

}  // namespace brackwen::realtime
