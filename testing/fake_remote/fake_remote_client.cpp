#include "testing/fake_remote/fake_remote_client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

namespace brackwen::fake_remote {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Upper bounds for a test that goes wrong, never waited out when it goes
// right.
constexpr auto kCallTimeout = 30s;

// Makes an awaited operation yield its error code as a tuple member instead of throwing, so
// network failures can be returned as a Result.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The casts to unsigned char are needed because std::tolower is undefined for negative values,
// which a plain char above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

Error call_error(std::string message) { return Error{"fake_remote_call", std::move(message)}; }

// Takes the call by value: the coroutine frame then owns it across suspensions, whatever happens
// to the caller's copy.
asio::awaitable<Result<HttpReply>> exchange_reply(std::uint16_t port, HttpCall call) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  if (auto [error] = co_await stream.async_connect(endpoint, kTuple); error) {
    co_return fail(call_error("connect: " + error.message()));
  }
  http::request<http::string_body> request;
  request.method_string(call.method);
  request.target(call.target);
  // Beast writes versions as major times ten plus minor, so 11 is HTTP/1.1.
  request.version(11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  // insert() keeps a repeated name as a further field, placed after the last one of that name,
  // where set() would replace it. A "host" among the call's headers therefore joins the one set
  // above.
  for (const auto& [name, value] : call.headers) request.insert(name, value);
  if (call.body) {
    request.body() = *call.body;
    // Derives the framing header from the body, so it has to follow the assignment. A call without
    // a body gets no Content-Length added.
    request.prepare_payload();
  }
  // Sends "Connection: close", as the stream is dropped after a single reply.
  request.keep_alive(false);
  if (auto [error, n] = co_await http::async_write(stream, request, kTuple); error) {
    co_return fail(call_error("send: " + error.message()));
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Lifts Beast's default body limit, which would turn a large reply into a read error; it has to
  // happen before the read starts.
  parser.body_limit(boost::none);
  // A connection that closes before the announced length or the last chunk has arrived ends here
  // as an error, so a partial body is never returned as a reply.
  if (auto [error, n] = co_await http::async_read(stream, buffer, parser, kTuple); error) {
    co_return fail(call_error("reply: " + error.message()));
  }
  HttpReply reply;
  const auto& message = parser.get();
  reply.status = static_cast<int>(message.result_int());
  // A header sent twice gives two entries, with the name spelled as received, which lets tests
  // detect duplicates.
  for (const auto& field : message) {
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  reply.body = message.body();
  co_return reply;
}

// Asio's completion needs a default-constructible result, which Result is
// not, so the outcome goes through the caller's slot.
asio::awaitable<void> exchange(std::uint16_t port, HttpCall call,
                               std::optional<Result<HttpReply>>* outcome) {
  *outcome = co_await exchange_reply(port, std::move(call));
}

// Puts status and body into the message, as in "404 " followed by the reply text, so a failed
// assertion shows the service's own explanation.
Error refused(const HttpReply& reply) {
  return Error{"fake_remote_control", std::to_string(reply.status) + " " + reply.body};
}

}  // namespace

std::vector<std::string> HttpReply::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) values.push_back(value);
  }
  return values;
}

// Gives the first match alone; use header_values() to notice repeats. An absent header is nullopt,
// while a present but empty one is "".
std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

Result<HttpReply> http_over_tcp(std::uint16_t port, const HttpCall& call) {
  // Declared before the io_context on purpose: after a timeout the context is destroyed first,
  // along with the suspended coroutine that still points at this slot.
  std::optional<Result<HttpReply>> outcome;
  asio::io_context io;
  asio::co_spawn(io, exchange(port, call, &outcome), [&](std::exception_ptr error) {
    // An exception thrown inside the coroutine arrives here and becomes an ordinary error rather
    // than leaving run_for().
    if (error) outcome = fail(call_error("the exchange failed"));
  });
  // Returns as soon as the exchange has finished and no work is left; an outcome still empty
  // afterwards means the time ran out.
  io.run_for(kCallTimeout);
  if (!outcome) return fail(call_error("timed out"));
  return std::move(*outcome);
}

std::filesystem::path fake_remote_program() { return test_program("fake-remote"); }

FakeRemote::FakeRemote(std::filesystem::path program) : child_(program, {}) {
  constexpr std::string_view kPrefix = "PORT ";
  const auto& line = child_.first_line();
  // Leaves port_ at 0, which started() reports as a failed start.
  if (!line || !line->starts_with(kPrefix)) return;
  // For "PORT 40123" this parses from the "4". Text that is no number gives 0, and the range check
  // below also turns away a value such as 70000 that would not fit 16 bits.
  const int port = std::atoi(line->c_str() + kPrefix.size());
  if (port > 0 && port < 65536) port_ = static_cast<std::uint16_t>(port);
}

std::string FakeRemote::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Any status but the expected one is an error, even another 2xx. Without a body the request also
// carries no content type.
Result<HttpReply> FakeRemote::control(std::string method, std::string target,
                                      std::optional<std::string> body, int expected) const {
  HttpCall call;
  call.method = std::move(method);
  call.target = std::move(target);
  if (body) {
    call.headers.emplace_back("content-type", "application/json");
    call.body = std::move(body);
  }
  auto reply = http_over_tcp(port_, call);
  if (!reply) return reply;
  if (reply->status != expected) return fail(refused(*reply));
  return reply;
}

Result<void> FakeRemote::seed(const nlohmann::json& data) const {
  BRACKWEN_TRY(control("POST", "/__fake/seed", data.dump(), 204));
  return {};
}

Result<nlohmann::json> FakeRemote::post_message(const nlohmann::json& message) const {
  auto reply = control("POST", "/__fake/messages", message.dump(), 201);
  if (!reply) return fail(std::move(reply).error());
  // parse() throws on text that is not JSON, so a malformed success reply surfaces as an exception
  // and not as an Error.
  return nlohmann::json::parse(reply->body);
}

Result<nlohmann::json> FakeRemote::add_event(const nlohmann::json& event) const {
  auto reply = control("POST", "/__fake/events", event.dump(), 201);
  if (!reply) return fail(std::move(reply).error());
  return nlohmann::json::parse(reply->body);
}

Result<void> FakeRemote::set_inbox(const nlohmann::json& changes) const {
  BRACKWEN_TRY(control("POST", "/__fake/inbox", changes.dump(), 204));
  return {};
}

Result<void> FakeRemote::set_reply_policy(const std::string& connection,
                                          const std::string& revision) const {
  // An empty revision is sent as "", since that is how a policy is removed; the realtime calls
  // below leave out an empty principal instead.
  const nlohmann::json body = {{"connection", connection}, {"revision", revision}};
  BRACKWEN_TRY(control("POST", "/__fake/reply-policy", body.dump(), 204));
  return {};
}

Result<void> FakeRemote::edit_message(const nlohmann::json& change) const {
  BRACKWEN_TRY(control("POST", "/__fake/messages/edit", change.dump(), 200));
  return {};
}

Result<int> FakeRemote::set_fault(const nlohmann::json& fault) const {
  auto reply = control("POST", "/__fake/faults", fault.dump(), 201);
  if (!reply) return fail(std::move(reply).error());
  // The same number appears as "fault" in the request log for a request the fault was applied to.
  return nlohmann::json::parse(reply->body).at("id").get<int>();
}

Result<void> FakeRemote::approve_device(const std::string& user_id) const {
  BRACKWEN_TRY(
      control("POST", "/__fake/device/approve", nlohmann::json{{"user", user_id}}.dump(), 204));
  return {};
}

Result<void> FakeRemote::set_next_grant(const nlohmann::json& members) const {
  BRACKWEN_TRY(control("POST", "/__fake/device/next-grant", members.dump(), 204));
  return {};
}

Result<void> FakeRemote::clear_faults() const {
  BRACKWEN_TRY(control("DELETE", "/__fake/faults", std::nullopt, 204));
  return {};
}

Result<nlohmann::json> FakeRemote::request_log() const {
  auto reply = control("GET", "/__fake/requests", std::nullopt, 200);
  if (!reply) return fail(std::move(reply).error());
  return nlohmann::json::parse(reply->body);
}

Result<void> FakeRemote::clear_log() const {
  BRACKWEN_TRY(control("DELETE", "/__fake/requests", std::nullopt, 204));
  return {};
}

Result<void> FakeRemote::expire_changes() const {
  BRACKWEN_TRY(control("POST", "/__fake/changes/expire", std::nullopt, 204));
  return {};
}

Result<void> FakeRemote::reset() const {
  BRACKWEN_TRY(control("POST", "/__fake/reset", std::nullopt, 204));
  return {};
}

Result<void> FakeRemote::set_next_ticket(const nlohmann::json& ticket) const {
  BRACKWEN_TRY(control("POST", "/__fake/realtime/ticket", ticket.dump(), 204));
  return {};
}

Result<void> FakeRemote::refuse_next_ticket() const {
  return set_next_ticket(nlohmann::json{{"refuse", true}});
}

// Shared by the realtime calls that act on sessions; the result is the "sessions" count from the
// reply.
Result<int> FakeRemote::session_command(std::string target, const nlohmann::json& body) const {
  auto reply = control("POST", std::move(target), body.dump(), 200);
  if (!reply) return fail(std::move(reply).error());
  return nlohmann::json::parse(reply->body).at("sessions").get<int>();
}

Result<int> FakeRemote::realtime_publish(const nlohmann::json& data,
                                         const std::string& principal) const {
  nlohmann::json body{{"data", data}};
  if (!principal.empty()) body["principal"] = principal;
  return session_command("/__fake/realtime/publish", body);
}

Result<int> FakeRemote::realtime_send(const std::string& text, const std::string& principal) const {
  nlohmann::json body{{"text", text}};
  if (!principal.empty()) body["principal"] = principal;
  return session_command("/__fake/realtime/send", body);
}

Result<int> FakeRemote::realtime_oversized(std::size_t size, const std::string& principal) const {
  nlohmann::json body{{"size", size}};
  if (!principal.empty()) body["principal"] = principal;
  return session_command("/__fake/realtime/oversized", body);
}

Result<int> FakeRemote::realtime_drop(const std::string& principal) const {
  // Starts as an object because a default json is null: without a principal the body has to be
  // "{}", not "null".
  nlohmann::json body = nlohmann::json::object();
  if (!principal.empty()) body["principal"] = principal;
  return session_command("/__fake/realtime/drop", body);
}

Result<nlohmann::json> FakeRemote::realtime_state() const {
  auto reply = control("GET", "/__fake/realtime", std::nullopt, 200);
  if (!reply) return fail(std::move(reply).error());
  return nlohmann::json::parse(reply->body);
}

}  // namespace brackwen::fake_remote
