// The realtime side of the fake remote service: the tickets its token routes
// hand out and the WebSocket sessions opened with them, on the same port as
// the HTTP routes. Tests steer the sessions through the control API: they
// publish events, send raw or oversized frames and drop connections, and
// read back what each session received (the first frame byte for byte).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_remote/http_types.h"
#include "testing/fake_remote/state.h"

namespace brackwen::fake_remote {

// The path of the WebSocket endpoint that tickets point to.
inline constexpr std::string_view kRealtimePath = "/v1/realtime/connection";
// How long a ticket stays valid.
inline constexpr std::int64_t kTicketSeconds = 300;
// Size of an oversized frame unless the test asks for another.
inline constexpr std::size_t kDefaultOversizedFrame = 65537;

// Replaces parts of the next ticket, or refuses it.
struct TicketOverride {
  bool refuse = false;
  int status = 503;
  std::string code = "unavailable";
  std::optional<std::string> url;
  std::optional<std::string> token;
  std::optional<std::string> channel;
  std::optional<std::string> expires_at;
  // Sent as the answer to the session's connect message instead of the
  // usual one; may hold several lines.
  std::optional<std::string> connect_reply;
};

// One thing a session is told to do, in order.
struct SessionCommand {
  enum class Kind {
    text,       // send `text` as one text message
    publish,    // send a publication on the session's channel, `text` its data as JSON
    oversized,  // send a publication of `size` bytes in one frame
    drop,       // close the connection without a Close frame
  };
  Kind kind = Kind::text;
  std::string text;
  std::size_t size = 0;
};

struct SessionRecord {
  std::uint64_t id = 0;
  std::string target;
  HeaderList handshake_headers;
  std::string principal;  // set once the connect message named a known ticket
  std::string channel;
  std::optional<std::string> first_frame;
  bool first_frame_text = false;
  std::vector<std::string> received;  // later messages, as text
  bool connected = false;
  bool open = true;
  std::string end;  // why the session ended
  std::int64_t opened_us = 0;
  std::int64_t closed_us = 0;
};

struct TicketRecord {
  std::int64_t at_us = 0;
  std::string principal;
  bool issued = false;
};

class RealtimeHub {
 public:
  RealtimeHub() : start_(std::chrono::steady_clock::now()) {}

  // Microseconds since the service started, the time base of the records.
  std::int64_t now_us() const;

  void set_ticket_override(TicketOverride ticket) { override_ = std::move(ticket); }
  // The answer to a ticket request of `principal`.
  Response issue_ticket(FakeState& state, const Principal& principal);

  // Takes over a connection whose request asked for a WebSocket upgrade,
  // for the connection's whole life.
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket, Request upgrade);

  // Queues `command` on every connected session of `principal` (all
  // connected sessions when empty); returns how many it reached.
  std::size_t command(const std::string& principal, const SessionCommand& command);

  // {"tickets":[{"at_us","principal","issued"}],
  //  "sessions":[{"id","target","handshake_headers":[[n,v]],"principal",
  //   "channel","first_frame","first_frame_text","received":[...],
  //   "connected","open","end","opened_us","closed_us"}]}
  std::string to_json() const;

  // Forgets tickets and records and drops every open session.
  void reset();

  struct Live;

 private:
  struct IssuedTicket {
    Principal principal;
    std::string channel;
    std::optional<std::string> connect_reply;
  };

  void notify(Live& live);

  std::chrono::steady_clock::time_point start_;
  std::optional<TicketOverride> override_;
  std::map<std::string, IssuedTicket> tickets_;
  std::vector<TicketRecord> ticket_log_;
  std::vector<std::shared_ptr<Live>> sessions_;
  std::uint64_t next_session_ = 1;
};

}  // namespace brackwen::fake_remote
