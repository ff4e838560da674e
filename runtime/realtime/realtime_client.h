// The realtime client: one WebSocket session at a time per live profile,
// which wakes the profile's sync when the remote service confirms the
// connection and whenever it announces a publication. A push carries nothing
// that is stored; the sync pass reads what changed through the normal routes.
//
// It knows neither the Daemon nor the store: the caller hands it the HTTP
// client for the remote service and a wake callback (the Daemon's
// mark_profile_due for the profile).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/clock.h"
#include "runtime/auth/principal.h"
#include "runtime/records/identity.h"

namespace brackwen::net {
class HttpClient;
struct TlsContext;
}  // namespace brackwen::net

namespace brackwen::realtime {

// Timeout of the ticket request.
inline constexpr std::chrono::seconds kTicketTimeout{5};
// Deadline of the whole connect: resolving, TCP, TLS and the WebSocket
// opening handshake.
inline constexpr std::chrono::seconds kConnectTimeout{5};
// Largest ticket body accepted.
inline constexpr std::size_t kMaxTicketBody = 8192;
// Longest session, whatever the ticket's expiry allows.
inline constexpr std::chrono::seconds kLongestSession{120};
// Pause after every session and every failed ticket.
inline constexpr std::chrono::seconds kPauseBetweenSessions{10};
// Largest WebSocket message, and so largest frame, accepted.
inline constexpr std::size_t kMaxMessageSize = 65536;

inline constexpr std::string_view kHumanTicketPath = "/v1/mobile/realtime/token";
inline constexpr std::string_view kAgentTicketPath = "/v1/realtime/token";

// The waits of the client; tests shorten them.
struct RealtimeTiming {
  std::chrono::milliseconds ticket_timeout = kTicketTimeout;
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds longest_session = kLongestSession;
  std::chrono::milliseconds pause = kPauseBetweenSessions;
};

struct RealtimeOptions {
  RealtimeTiming timing;
  // TLS for "wss" sessions. When null the client makes one context with the
  // system roots the first time it needs one.
  std::shared_ptr<const net::TlsContext> tls;
  // The time of the ticket's expiry, the session's deadlines and the pause;
  // must outlive the client.
  const Clock* clock = &SystemClock::instance();
};

// Called when the session is connected and on every publication after that.
using WakeCallback = std::function<void()>;

enum class RealtimeMessageKind { connected, publication, ping, ignored, end };

// Whether a ticket's URL may be connected to: "ws" only when the API origin
// is plain "http" (which the origin rules allow for loopback hosts alone),
// "wss" for any API origin; either way the URL must be a well-formed
// origin-style URL (no user information, query, fragment or dot segments).
// The URL's host is not compared with the API origin's.
bool check_realtime_url(std::string_view url, std::string_view api_origin);

// The meaning of one JSON value received from the server.
RealtimeMessageKind classify_realtime_message(const nlohmann::ordered_json& value);

// The meaning of each line of one text message, in order: split at each line
// feed, one carriage return before it removed; a line that is not one JSON
// value means nothing and is left out.
std::vector<RealtimeMessageKind> realtime_message_kinds(std::string_view text);

// The first message of a session: {"connect":{"token":…},"id":1}, compact,
// members in name order.
std::string realtime_connect_message(std::string_view token);

// The ticket route of the principal's kind.
std::string_view realtime_ticket_path(const auth::Principal& principal);

// How long a session on this ticket may last, or none when the ticket is
// refused: an empty token or the bearer token itself, a URL that
// check_realtime_url refuses, an expiry not later than now, or a channel
// without the prefix of the principal's kind ("user:usr_" for a Human,
// "agent:agtc_" otherwise). The bound is the time left until the expiry,
// at most `longest`.
std::optional<std::chrono::milliseconds> accept_realtime_ticket(const records::Ticket& ticket,
                                                                const auth::Principal& principal,
                                                                const Clock& clock,
                                                                std::chrono::milliseconds longest);

// One session on `url` with `token`, abandoned (its connection dropped) when
// `bound` elapses. Returns when the session has ended, however it ended.
// Cancellation (terminal) ends it at once and drops the connection.
boost::asio::awaitable<void> realtime_session(std::string url, std::string token,
                                              WakeCallback mark_due,
                                              std::chrono::milliseconds bound,
                                              RealtimeOptions options = {});

// Fetches a ticket, runs its session, pauses, and starts again, forever: it
// returns only when the awaiting task is cancelled (terminal cancellation,
// as asio's awaitable operators and parallel groups emit it), and then
// promptly and without an exception. Failures are not reported.
boost::asio::awaitable<void> run_realtime_client(std::shared_ptr<net::HttpClient> http,
                                                 auth::Principal principal, WakeCallback mark_due,
                                                 RealtimeOptions options = {});

}  // namespace brackwen::realtime
