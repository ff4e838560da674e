/*
 * Hands out realtime tickets, runs the WebSocket sessions opened with them and keeps a record of
 * both for tests to read. A ticket is stored in tickets_ under its token, and the first message of
 * a session must name such a token before the session counts as connected. Each accepted session
 * has two coroutines sharing one Live: serve() reads, while a spawned writer takes commands from
 * the outbox. Whoever adds to the outbox must call notify() afterwards, because the writer sleeps
 * on a timer while there is nothing to send. Closed sessions stay in sessions_ until reset(), so
 * that to_json() can still report them.
 */
#include "testing/fake_remote/realtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <deque>
#include <exception>
#include <nlohmann/json.hpp>

#include "local-ipc/json_strict.h"

namespace brackwen::fake_remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Makes each awaited operation return its error code as a tuple element instead of throwing, so a
// broken connection is handled as an ordinary result.
constexpr auto kRealtimeTuple = asio::as_tuple(asio::use_awaitable);
// Far larger than any client limit, so that the fake records whatever comes.
constexpr std::size_t kServerMessageLimit = 16u << 20;

// A publication of exactly `size` bytes where that is possible.
std::string oversized_text(std::size_t size) {
  // The frame around the padding takes 23 + 4 = 27 bytes, so size 65537 gets 65510 letters and
  // size 27 an empty pad. Below 27 no such publication fits, and the result is plain spaces of the
  // requested length.
  constexpr std::string_view kOpen = R"({"push":{"pub":{"pad":")";
  constexpr std::string_view kClose = R"("}}})";
  if (size < kOpen.size() + kClose.size()) return std::string(size, ' ');
  return std::string(kOpen) + std::string(size - kOpen.size() - kClose.size(), 'a') +
         std::string(kClose);
}

// The token of a connect message shaped as the protocol asks, or none.
std::optional<std::string> connect_token(const std::string& text) {
  // Each step returns none rather than throwing, so malformed JSON, a wrong shape and a missing
  // token all look the same to serve(). The id has to be the integer 1: both "1" and 1.0 are
  // turned down.
  auto parsed = ipc::parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const OrderedJson& json = *parsed;
  const auto id = json.find("id");
  const auto connect = json.find("connect");
  if (id == json.end() || !id->is_number_integer() || *id != 1) return std::nullopt;
  if (connect == json.end() || !connect->is_object()) return std::nullopt;
  const auto token = connect->find("token");
  if (token == connect->end() || !token->is_string()) return std::nullopt;
  return token->get<std::string>();
}

// Completion handler of the writer coroutine. A null pointer means that it returned normally; a
// standard exception is printed here, as nobody awaits the writer.
void report_realtime(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake-remote realtime: %s\n", e.what());
  }
}

}  // namespace

// State of one connection, shared by sessions_, the reader and the writer. ws must stay declared
// before wake, because members are initialised in that order and the timer takes its executor from
// the stream.
struct RealtimeHub::Live {
  explicit Live(tcp::socket socket) : ws(std::move(socket)), wake(ws.get_executor()) {}

  websocket::stream<tcp::socket> ws;
  // Never expires on its own; cancelled whenever the outbox gains a command
  // or the session ends.
  asio::steady_timer wake;
  // Filled by serve(), command() and reset(), emptied only by the writer. This keeps a single
  // write in flight at a time, which a Beast stream requires.
  std::deque<SessionCommand> outbox;
  SessionRecord record;
};

std::int64_t RealtimeHub::now_us() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start_)
      .count();
}

Response RealtimeHub::issue_ticket(FakeState& state, const Principal& principal) {
  TicketRecord record{now_us(), principal.id, false};
  // An override serves one request only. Moving from an optional leaves it engaged, so the
  // explicit reset is what keeps it from applying again.
  std::optional<TicketOverride> change = std::move(override_);
  override_.reset();
  if (change && change->refuse) {
    // A refusal is logged too, with issued still false, and no ticket is stored.
    ticket_log_.push_back(record);
    return error_reply(change->status, change->code, "Realtime is not available.");
  }
  std::string url = state.origin;
  url.replace(0, std::string_view("http").size(), "ws");
  url += kRealtimePath;
  IssuedTicket issued{
      principal,
      std::string(principal.kind == PrincipalKind::human ? "user:" : "agent:") + principal.id,
      std::nullopt};
  std::string token = state.new_id("rt_");
  std::string expires_at = time_after(kTicketSeconds);
  // Only the fields set in the override replace the generated values; the others keep their
  // defaults.
  if (change) {
    if (change->url) url = *change->url;
    if (change->token) token = *change->token;
    if (change->channel) issued.channel = *change->channel;
    if (change->expires_at) expires_at = *change->expires_at;
    issued.connect_reply = change->connect_reply;
  }
  OrderedJson json;
  json["url"] = url;
  json["token"] = token;
  json["channel"] = issued.channel;
  json["expires_at"] = expires_at;
  // Stored under the final token, after any override, since that is what the client will send. A
  // token that was already in use now leads to the new ticket.
  tickets_[token] = std::move(issued);
  record.issued = true;
  ticket_log_.push_back(record);
  return json_reply(200, json.dump());
}

// Cancelling completes the writer's pending wait. If the writer is busy instead, this does
// nothing, and the writer finds the new command when it checks the outbox again.
void RealtimeHub::notify(Live& live) { live.wake.cancel(); }

asio::awaitable<void> RealtimeHub::serve(tcp::socket socket, Request upgrade) {
  auto live = std::make_shared<Live>(std::move(socket));
  live->record.id = next_session_++;
  live->record.target = upgrade.target;
  live->record.handshake_headers = upgrade.headers;
  live->record.opened_us = now_us();
  // Registered before the handshake, so that a failed handshake shows up in the records as well.
  sessions_.push_back(live);

  // The upgrade request has already been read from the socket, so it is rebuilt here for
  // async_accept to answer. insert() keeps repeated header names, where set() would leave only the
  // last.
  http::request<http::empty_body> request;
  request.version(11);
  request.method_string(upgrade.method);
  request.target(upgrade.target);
  for (const auto& [name, value] : upgrade.headers) request.insert(name, value);

  auto& ws = live->ws;
  ws.read_message_max(kServerMessageLimit);
  // Closes the record once; later calls return early. A reason already stored, such as "dropped"
  // or a refusal, wins over the read error that follows from it. The notify lets an idle writer
  // see that the session is over and return.
  auto end = [this, &live](std::string why) {
    SessionRecord& record = live->record;
    if (!record.open) return;
    record.open = false;
    if (record.end.empty()) record.end = std::move(why);
    record.closed_us = now_us();
    notify(*live);
  };

  if (auto [error] = co_await ws.async_accept(request, kRealtimeTuple); error) {
    end("handshake failed: " + error.message());
    co_return;
  }

  // The writer carries out the outbox in order, beside this reader.
  asio::co_spawn(
      ws.get_executor(),
      [this, live]() -> asio::awaitable<void> {
        // The captured live keeps the stream and the outbox in existence after reset() has cleared
        // sessions_, until this coroutine is done.
        auto& stream = live->ws;
        for (;;) {
          while (!live->outbox.empty()) {
            SessionCommand command = std::move(live->outbox.front());
            live->outbox.pop_front();
            // Anything queued behind a drop is never sent. Closing the socket under the stream
            // makes the reader's pending read fail, and that is where end() marks the record
            // closed.
            if (command.kind == SessionCommand::Kind::drop) {
              if (live->record.end.empty()) live->record.end = "dropped";
              beast::error_code ignored;
              beast::get_lowest_layer(stream).close(ignored);
              co_return;
            }
            // A local copy, because the buffer passed to async_write must stay valid until the
            // write completes.
            const std::string text = command.kind == SessionCommand::Kind::oversized
                                         ? oversized_text(command.size)
                                         : command.text;
            // An oversized message goes out as one frame, so that it is the
            // frame itself that breaks the limit.
            stream.auto_fragment(command.kind != SessionCommand::Kind::oversized);
            stream.text(true);
            if (auto [error, n] = co_await stream.async_write(asio::buffer(text), kRealtimeTuple);
                error) {
              co_return;
            }
          }
          // Checked only once the outbox is empty. There is no co_await between that check and the
          // wait below, so this coroutine does not give up control in between and miss a notify.
          if (!live->record.open) co_return;
          live->wake.expires_at(asio::steady_timer::time_point::max());
          co_await live->wake.async_wait(kRealtimeTuple);
        }
      },
      report_realtime);

  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    // async_read appends to the buffer, so without this each message would still carry the ones
    // before it.
    buffer.clear();
    auto [error, n] = co_await ws.async_read(buffer, kRealtimeTuple);
    if (error) {
      end(error == websocket::error::closed ? "closed by the client" : error.message());
      break;
    }
    std::string text = beast::buffers_to_string(buffer.data());
    // Only the first message is examined as a connect message; later ones are just recorded,
    // whatever they hold.
    if (!first) {
      live->record.received.push_back(std::move(text));
      continue;
    }
    first = false;
    live->record.first_frame = text;
    live->record.first_frame_text = ws.got_text();
    const auto token = connect_token(text);
    const auto ticket = token ? tickets_.find(*token) : tickets_.end();
    // A binary frame, a malformed message and an unknown token all get the same answer. The answer
    // is queued ahead of the drop so that it is written before the connection closes.
    if (!ws.got_text() || ticket == tickets_.end()) {
      live->outbox.push_back({SessionCommand::Kind::text,
                              R"({"id":1,"error":{"code":109,"message":"token expired"}})", 0});
      live->outbox.push_back({SessionCommand::Kind::drop, "", 0});
      // Set before the writer reaches the drop, which then leaves this reason in place. The loop
      // reads on until the socket is closed.
      live->record.end = "refused the connect message";
      notify(*live);
      continue;
    }
    // From here on command() can reach the session. The reply is queued without a co_await in
    // between, so it goes ahead of any publication.
    live->record.principal = ticket->second.principal.id;
    live->record.channel = ticket->second.channel;
    live->record.connected = true;
    OrderedJson reply;
    reply["id"] = 1;
    reply["connect"]["client"] = "client-" + std::to_string(live->record.id);
    reply["connect"]["version"] = "fake";
    live->outbox.push_back(
        {SessionCommand::Kind::text, ticket->second.connect_reply.value_or(reply.dump()), 0});
    notify(*live);
  }
}

std::size_t RealtimeHub::command(const std::string& principal, const SessionCommand& command) {
  std::size_t reached = 0;
  for (const auto& live : sessions_) {
    const SessionRecord& record = live->record;
    // Sessions that are closed or have not yet passed the connect step are skipped and not
    // counted.
    if (!record.open || !record.connected) continue;
    if (!principal.empty() && record.principal != principal) continue;
    // Turned into plain text here, since the channel differs from session to session; the writer
    // never sees a publish command. The text has to be valid JSON, as parse throws otherwise. The
    // other kinds are queued unchanged.
    if (command.kind == SessionCommand::Kind::publish) {
      OrderedJson push;
      push["push"]["channel"] = record.channel;
      push["push"]["pub"]["data"] = OrderedJson::parse(command.text);
      live->outbox.push_back({SessionCommand::Kind::text, push.dump(), 0});
    } else {
      live->outbox.push_back(command);
    }
    notify(*live);
    ++reached;
  }
  // Counts the sessions the command was queued on, which may be before anything is sent.
  return reached;
}

std::string RealtimeHub::to_json() const {
  OrderedJson json;
  json["tickets"] = OrderedJson::array();
  for (const auto& ticket : ticket_log_) {
    OrderedJson item;
    item["at_us"] = ticket.at_us;
    item["principal"] = ticket.principal;
    item["issued"] = ticket.issued;
    json["tickets"].push_back(std::move(item));
  }
  json["sessions"] = OrderedJson::array();
  for (const auto& live : sessions_) {
    const SessionRecord& record = live->record;
    OrderedJson item;
    item["id"] = record.id;
    item["target"] = record.target;
    item["handshake_headers"] = OrderedJson::array();
    for (const auto& [name, value] : record.handshake_headers) {
      item["handshake_headers"].push_back(OrderedJson::array({name, value}));
    }
    item["principal"] = record.principal;
    item["channel"] = record.channel;
    // Null when no message arrived, which sets this case apart from an empty first message.
    item["first_frame"] = record.first_frame ? OrderedJson(*record.first_frame) : OrderedJson();
    item["first_frame_text"] = record.first_frame_text;
    item["received"] = record.received;
    item["connected"] = record.connected;
    item["open"] = record.open;
    item["end"] = record.end;
    item["opened_us"] = record.opened_us;
    item["closed_us"] = record.closed_us;
    json["sessions"].push_back(std::move(item));
  }
  // Recorded frames may hold any bytes, and dump would throw on invalid UTF-8 without the replace
  // handler.
  return json.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// The coroutines hold their own reference to each Live, so clearing sessions_ does not cut them
// short; they end through the queued drop. A session still in its handshake carries the drop out
// once its writer starts. Session ids and the time base run on, so an id is not reused after a
// reset.
void RealtimeHub::reset() {
  for (const auto& live : sessions_) {
    if (!live->record.open) continue;
    live->outbox.push_back({SessionCommand::Kind::drop, "", 0});
    notify(*live);
  }
  sessions_.clear();
  tickets_.clear();
  ticket_log_.clear();
  override_.reset();
}

}  // namespace brackwen::fake_remote
