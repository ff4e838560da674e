/*
 * Checks the realtime client in two stages: first its pure helpers through tables of inputs and
 * expected results, then the whole client against a fake remote service. A client runs as a
 * coroutine on its own io thread, while the test thread scripts the fake, polls what the fake
 * recorded and reads the client's wake count. Tests about deadlines and pauses hand the client a
 * manual clock, so they wait until the client has started a wait and then move time themselves.
 * That clock must outlive the client, so it is declared before it. The last part puts a local TLS
 * server in front of the fake to cover "wss".
 */
#include "runtime/realtime/realtime_client.h"

#include <date/date.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "local-ipc/net/byte_stream.h"
#include "local-ipc/net/http_client.h"
#include "testing/eventually.h"
#include "testing/fake_remote/fake_remote_client.h"
#include "testing/manual_clock.h"
#include "testing/test_ca.h"

namespace brackwen::realtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using Principal = auth::Principal;
using ::brackwen::testing::eventually;

// ---------------------------------------------------------------------------
// The pure parts.

TEST(ClassifyRealtimeMessageTest, FollowsTheFirstRuleThatApplies) {
  struct Case {
    std::string text;
    RealtimeMessageKind kind;
  };
  // The pairs show which rule wins. An object under "connect" with id 1 counts as connected even
  // with an "error" beside it, and "disconnect" beats "pub" in the same push. The id must be the
  // integer 1: 1.0, "1" and true are ignored. An empty object is a ping, but an empty array is
  // not.
  const Case cases[] = {
      {R"({"id":1,"connect":{"client":"c"}})", RealtimeMessageKind::connected},
      {R"({"id":1,"connect":{},"error":{}})", RealtimeMessageKind::connected},
      {R"({"id":1,"error":{"code":3}})", RealtimeMessageKind::end},
      {R"({"id":2,"error":{}})", RealtimeMessageKind::ignored},
      {R"({"id":1.0,"connect":{}})", RealtimeMessageKind::ignored},
      {R"({"id":"1","connect":{}})", RealtimeMessageKind::ignored},
      {R"({"id":true,"connect":{}})", RealtimeMessageKind::ignored},
      {R"({"id":1,"connect":[]})", RealtimeMessageKind::ignored},
      {R"({"push":{"pub":{"data":{}}}})", RealtimeMessageKind::publication},
      {R"({"push":{"pub":null}})", RealtimeMessageKind::ignored},
      {R"({"push":{"disconnect":{},"pub":{}}})", RealtimeMessageKind::end},
      {R"({"push":{"disconnect":{"code":3000}}})", RealtimeMessageKind::end},
      {R"({"push":[{"pub":{}}]})", RealtimeMessageKind::ignored},
      {R"({})", RealtimeMessageKind::ping},
      {R"([])", RealtimeMessageKind::ignored},
      {R"([{"id":1,"connect":{}}])", RealtimeMessageKind::ignored},
      {R"("text")", RealtimeMessageKind::ignored},
      {R"({"other":1})", RealtimeMessageKind::ignored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classify_realtime_message(nlohmann::ordered_json::parse(c.text)), c.kind);
  }
}

TEST(CheckRealtimeUrlTest, AcceptsWsOnlyOverPlainHttpAndWellFormedUrls) {
  struct Case {
    std::string url;
    std::string origin;
    bool accepted;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:8080/v1/realtime/connection", "http://127.0.0.1:8080", true},
      {"ws://localhost/rt", "http://localhost:9000", true},
      {"ws://api.example/rt", "https://api.example", false},
      {"ws://api.example/rt", "http://localhost", false},
      {"wss://rt.elsewhere.example/connection", "https://api.example", true},
      {"wss://rt.example:8443", "http://127.0.0.1:1", true},
      {"wss://rt.example/connection?token=1", "https://api.example", false},
      {"wss://rt.example/connection#top", "https://api.example", false},
      {"wss://user@rt.example/connection", "https://api.example", false},
      {"wss://rt.example/a/../connection", "https://api.example", false},
      {"WSS://rt.example/connection", "https://api.example", false},
      {"https://rt.example/connection", "https://api.example", false},
      {"rt.example/connection", "https://api.example", false},
      {"wss://", "https://api.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " with " + c.origin);
    EXPECT_EQ(check_realtime_url(c.url, c.origin), c.accepted);
  }
}

TEST(RealtimeConnectMessageTest, IsCompactWithMembersInNameOrder) {
  EXPECT_EQ(realtime_connect_message("rt_abc"), R"({"connect":{"token":"rt_abc"},"id":1})");
  EXPECT_EQ(realtime_connect_message("a\"b\\c\n\x01"),
            R"({"connect":{"token":"a\"b\\c\n\u0001"},"id":1})");
}

// Both tokens start with the prefix from the build configuration, so they follow the build instead
// of fixing one prefix here.
const std::string kHumanToken = std::string(build::kHumanTokenPrefix) + "ann";
const std::string kAgentToken = std::string(build::kAgentTokenPrefix) + "bot";

// The third member is the same 64 letters for every principal made here, so principals differ only
// in origin, token and kind.
Principal make(std::string origin, std::string token, ipc::TokenKind kind) {
  return Principal{std::move(origin), std::move(token), std::string(64, 'a'), kind};
}

TEST(AcceptRealtimeTicketTest, RefusesBadTicketsAndBoundsTheSession) {
  // A fixed noon keeps the offsets below exact, whatever the day the test runs on.
  const auto now = date::sys_days{date::year{2030} / 1 / 1} + 12h;
  ManualClock clock(now);
  const auto at = [&](std::chrono::system_clock::duration offset) {
    return brackwen::json::Timestamp::from_sys_time(now + offset);
  };
  const Principal human = make("https://api.example", kHumanToken, ipc::TokenKind::kHuman);
  const Principal agent = make("https://api.example", kAgentToken, ipc::TokenKind::kAgent);
  // The ticket that a Human may use. Cases derive from it, so a refusal can be put down to the one
  // member that was changed.
  const records::Ticket good{"wss://rt.example/connection", "rt_1", "user:usr_1", at(1h)};
  struct Case {
    std::string name;
    records::Ticket ticket;
    const Principal* principal;
    std::optional<std::chrono::milliseconds> bound;
  };
  // Copies the good ticket, applies one change and returns the copy; the original stays as it was
  // for the next case.
  const auto with = [&](auto change) {
    records::Ticket ticket = good;
    change(ticket);
    return ticket;
  };
  // The bound is the smaller of the time left on the ticket and the 120 s passed in: an hour ahead
  // gives 120 s, 1.5 s ahead gives 1500 ms. A ticket that expires exactly now is already refused.
  // The year 9999 is written straight into the seconds, because a 64-bit count of nanoseconds
  // since 1970 ends in 2262 and could not hold it.
  const std::vector<Case> cases = {
      {.name = "an hour ahead", .ticket = good, .principal = &human, .bound = 120s},
      {.name = "30 s ahead",
       .ticket = with([&](auto& t) { t.expires_at = at(30s); }),
       .principal = &human,
       .bound = 30s},
      {.name = "1.5 s ahead",
       .ticket = with([&](auto& t) { t.expires_at = at(1500ms); }),
       .principal = &human,
       .bound = 1500ms},
      {.name = "year 9999",
       .ticket =
           with([&](auto& t) { t.expires_at.seconds = date::sys_days{date::year{9999} / 1 / 1}; }),
       .principal = &human,
       .bound = 120s},
      {.name = "expired",
       .ticket = with([&](auto& t) { t.expires_at = at(-1s); }),
       .principal = &human,
       .bound = std::nullopt},
      {.name = "expiring now",
       .ticket = with([&](auto& t) { t.expires_at = at(0s); }),
       .principal = &human,
       .bound = std::nullopt},
      {.name = "empty token",
       .ticket = with([](auto& t) { t.token.clear(); }),
       .principal = &human,
       .bound = std::nullopt},
      {.name = "the bearer token",
       .ticket = with([](auto& t) { t.token = kHumanToken; }),
       .principal = &human,
       .bound = std::nullopt},
      {.name = "ws under https",
       .ticket = with([](auto& t) { t.url = "ws://rt.example/connection"; }),
       .principal = &human,
       .bound = std::nullopt},
      {.name = "an Agent channel for a Human",
       .ticket = with([](auto& t) { t.channel = "agent:agtc_1"; }),
       .principal = &human,
       .bound = std::nullopt},
      {.name = "a Human channel for an Agent",
       .ticket = good,
       .principal = &agent,
       .bound = std::nullopt},
      {.name = "an Agent channel for an Agent",
       .ticket = with([](auto& t) { t.channel = "agent:agtc_1"; }),
       .principal = &agent,
       .bound = 120s},
      {.name = "a channel that only starts like one",
       .ticket = with([](auto& t) { t.channel = "user:usr"; }),
       .principal = &human,
       .bound = std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional means the ticket is refused, so one comparison covers both the refusals
    // and the exact length of an accepted session.
    EXPECT_EQ(accept_realtime_ticket(c.ticket, *c.principal, clock, 120s), c.bound);
  }
}

TEST(RealtimeTicketPathTest, DependsOnThePrincipalsKind) {
  EXPECT_EQ(realtime_ticket_path(make("https://a", kHumanToken, ipc::TokenKind::kHuman)),
            "/v1/mobile/realtime/token");
  EXPECT_EQ(realtime_ticket_path(make("https://a", kAgentToken, ipc::TokenKind::kAgent)),
            "/v1/realtime/token");
}

// ---------------------------------------------------------------------------
// The client against the fake remote service.

const std::string kAnn = "usr_" + std::string(31, '0') + "a";
// Ids are a prefix and 32 characters, here 31 zeros and a letter. The fixture seeds the fake with
// them, and the ticket channels carry them after "user:" or "agent:".
const std::string kBot = "agtc_" + std::string(31, '0') + "b";
constexpr std::string_view kConnectionPath = "/v1/realtime/connection";

// Tests recognise a wait by its exact length, so these four values must stay different from each
// other. If the pause were also 1 s, for instance, a connect deadline would be counted as a pause.
RealtimeTiming quick_timing() {
  RealtimeTiming timing;
  timing.ticket_timeout = 3s;
  timing.connect_timeout = 1s;
  timing.longest_session = 30s;
  timing.pause = 300ms;
  return timing;
}

// A clock that moves only when told to and notes the length of every wait
// started on it, so that a test knows which wait the client is in before it
// moves time.
class WaitNotingClock final : public Clock {
 public:
  explicit WaitNotingClock(std::chrono::system_clock::time_point start) : clock_(start) {}

  std::chrono::system_clock::time_point now_utc() const override { return clock_.now_utc(); }
  SteadyTime now_steady() const override { return clock_.now_steady(); }
  // Notes the length and then hands the wait to the manual clock. The inner block releases the
  // mutex first, so a callback that runs at once and starts another wait would not block on it. As
  // time stands still between moves, the noted length is exactly the one the client asked for.
  bool call_when_reached(SteadyTime when, std::function<void()> reached) const override {
    {
      std::lock_guard lock(mutex_);
      lengths_.push_back(when - clock_.now_steady());
    }
    return clock_.call_when_reached(when, std::move(reached));
  }

  void advance(std::chrono::nanoseconds by) { clock_.advance(by); }
  // How many waits of exactly `length` have been started.
  std::size_t waits_of(std::chrono::nanoseconds length) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lengths_.begin(), lengths_.end(), length));
  }

 private:
  ManualClock clock_;
  // Waits are noted on the client's thread and counted on the test's thread, hence the mutex. Both
  // members are mutable because starting a wait is a const operation of the clock.
  mutable std::mutex mutex_;
  mutable std::vector<std::chrono::nanoseconds> lengths_;
};

// An io_context on its own thread, for the client under test.
class IoThread {
 public:
  // The work guard keeps run() from returning while there is nothing to do yet. The thread starts
  // as soon as its member is built, so it must stay declared after the context and the guard it
  // relies on.
  IoThread() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~IoThread() { stop(); }
  // May be called more than once: after the first join the thread is no longer joinable and the
  // call returns at once. TlsFront depends on this, since it stops the thread before the
  // destructor here does. It must not be called from the io thread, which cannot join itself.
  void stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Completion handler for spawned test tasks. It turns an exception into a test failure, because
// one that left run() on the io thread would end the whole process.
void report(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "a test task failed: " << e.what();
  }
}

// One running client: counts its wakes and can be cancelled. What the
// client's thread touches lives as long as the last task that uses it.
class ClientRun {
 public:
  // The client is started from a posted task, so that the coroutine and its cancellation slot are
  // set up on the io thread, where the signal is later emitted. The lambda is mutable so that it
  // can move its captured copies into the client.
  ClientRun(asio::io_context& io, std::shared_ptr<net::HttpClient> http, Principal principal,
            RealtimeOptions options)
      : io_(io), state_(std::make_shared<State>()) {
    asio::post(io_, [state = state_, &io, http, principal, options]() mutable {
      asio::co_spawn(
          io,
          run_realtime_client(
              std::move(http), std::move(principal), [state] { ++state->wakes; },
              std::move(options)),
          asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr e) {
            // The order matters: the test thread polls the second flag and then reads the first.
            // Set the other way round, a test could see the client as finished and still miss its
            // exception.
            state->threw = e != nullptr;
            state->done = true;
          }));
    });
  }
  // Waits up to 5 s for the client to finish, since the client may hold a pointer to a clock on
  // the test's stack. That clock is declared earlier, so it is destroyed only after this returns.
  ~ClientRun() {
    cancel();
    eventually([this] { return done(); }, 5s);
  }

  // The signal is emitted on the client's own thread, and only while the
  // client runs.
  void cancel() {
    asio::post(io_, [state = state_] {
      // The flag is set on this same thread, so the client cannot finish between the check and the
      // emit. It also turns the destructor's cancel into a no-op after a test has already
      // cancelled the client.
      if (!state->done) state->signal.emit(asio::cancellation_type::terminal);
    });
  }
  int wakes() const { return state_->wakes; }
  bool done() const { return state_->done; }
  bool threw() const { return state_->threw; }

 private:
  // Shared by the run, its posted tasks and the client's callbacks, so the signal and the counters
  // remain valid until the last of them lets go. The atomics are there because the test thread
  // reads what the io thread writes.
  struct State {
    asio::cancellation_signal signal;
    std::atomic<int> wakes{0};
    std::atomic<bool> done{false};
    std::atomic<bool> threw{false};
  };
  asio::io_context& io_;
  std::shared_ptr<State> state_;
};

// How many sessions a command reached, -1 when the call failed.
int reached(const Result<int>& sessions) { return sessions ? *sessions : -1; }

// RFC 3339 text of a wall-clock time `offset` from now, in milliseconds.
std::string time_text(std::chrono::milliseconds offset) {
  // Rounding down to milliseconds also sets the printed precision: the seconds come out with three
  // decimals, as in 12:00:00.250Z.
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now() + offset));
}

// Gives each test a seeded fake service, an io thread and an HTTP client. The helpers ask the fake
// anew on every call, so a poll sees fresh data, and two calls in a row may see different states.
class RealtimeClientTest : public ::testing::Test {
 protected:
  // Tests that loop over cases call this again after resetting the fake. That seeds the data anew
  // and replaces the HTTP client, so a case does not inherit connections from the one before.
  void SetUp() override {
    ASSERT_TRUE(fake_.started());
    // The JSON library reads a braced list of string-and-value pairs as an object and other lists
    // as arrays. The extra pair of braces around each record is therefore what makes "users",
    // "grants" and "tokens" arrays of objects.
    const json data = {
        {"users", {{{"id", kAnn}, {"name", "Ann"}}}},
        {"grants", {{{"id", kBot}, {"owner", kAnn}, {"scopes", {"topic.read"}}}}},
        {"tokens",
         {{{"token", kHumanToken}, {"principal", kAnn}},
          {{"token", kAgentToken}, {"principal", kBot}}}},
    };
    const auto seeded = fake_.seed(data);
    ASSERT_TRUE(seeded) << seeded.error().message;
    auto http = net::HttpClient::create(io_.io().get_executor());
    ASSERT_TRUE(http) << http.error().message;
    http_ = std::make_shared<net::HttpClient>(std::move(http).value());
  }

  Principal human() const { return make(fake_.origin(), kHumanToken, ipc::TokenKind::kHuman); }
  Principal agent() const { return make(fake_.origin(), kAgentToken, ipc::TokenKind::kAgent); }

  // The clock is passed as a plain pointer and not owned, so a caller's clock has to live longer
  // than the returned run. By default the client uses the system clock and no TLS context.
  std::unique_ptr<ClientRun> start(Principal principal, RealtimeTiming timing = quick_timing(),
                                   std::shared_ptr<const net::TlsContext> tls = nullptr,
                                   const Clock* clock = &SystemClock::instance()) {
    RealtimeOptions options;
    options.timing = timing;
    options.tls = std::move(tls);
    options.clock = clock;
    return std::make_unique<ClientRun>(io_.io(), http_, std::move(principal), std::move(options));
  }

  json state() const {
    auto state = fake_.realtime_state();
    // A failed query looks like a service without tickets or sessions, so a polling test just
    // tries again.
    return state ? *state : json{{"tickets", json::array()}, {"sessions", json::array()}};
  }
  // The returned value is a modifiable temporary, so indexing an entry that does not exist yet
  // yields null instead of failing. A poll such as sessions()[0]["open"] == false thus stays false
  // until there is a session that has closed.
  json sessions() const { return state()["sessions"]; }
  json tickets() const { return state()["tickets"]; }

  // The connected sessions of `principal` opened after `after_us`.
  std::size_t connected_sessions(const std::string& principal, std::int64_t after_us = -1) const {
    // The comparison with the time is strict, and the default of -1 lets a session opened at
    // microsecond 0 count as well.
    std::size_t count = 0;
    for (const auto& session : sessions()) {
      if (session["connected"] == true && session["principal"] == principal &&
          session["opened_us"].get<std::int64_t>() > after_us) {
        ++count;
      }
    }
    return count;
  }

  // Requests to `path` in the fake's log.
  std::vector<json> requests_to(std::string_view path) const {
    // If the log cannot be read the result is empty, which a poll treats as "not yet". Targets
    // must match whole, so a path with a query added is not found under the plain path.
    std::vector<json> found;
    auto log = fake_.request_log();
    if (!log) return found;
    for (const auto& item : log->at("items")) {
      if (item["target"] == path) found.push_back(item);
    }
    return found;
  }

  fake_remote::FakeRemote fake_;
  // Declared after the fake so that it stops first, and before anything
  // the client's tasks use.
  IoThread io_;
  // Shared with the running client. The cancellation test reads the use count to see whether a
  // client still holds it.
  std::shared_ptr<net::HttpClient> http_;
};

// Header names are case-insensitive, so they are compared in lower case. The set drops values,
// order and repeats. The cast to unsigned char is needed because tolower is undefined for negative
// char values.
std::set<std::string> lower_names(const json& headers) {
  std::set<std::string> names;
  for (const auto& header : headers) {
    std::string name = header[0];
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(name);
  }
  return names;
}

TEST_F(RealtimeClientTest, ConnectsWithTheExactFirstFrameAndWakesOnPublications) {
  ASSERT_TRUE(fake_.set_next_ticket({{"token", "rt_fixed"}}));
  auto client = start(human());
  // The first wake comes from the connect answer itself, before anything is published.
  ASSERT_TRUE(eventually([&] { return client->wakes() == 1; }));
  ASSERT_EQ(connected_sessions(kAnn), 1u);

  const json session = sessions()[0];
  EXPECT_EQ(session["first_frame"], R"({"connect":{"token":"rt_fixed"},"id":1})");
  EXPECT_EQ(session["first_frame_text"], true);
  EXPECT_EQ(session["target"], kConnectionPath);
  // The whole set is compared, so an extra header fails the test too, such as an authorization
  // header sent along to the realtime host.
  EXPECT_EQ(lower_names(session["handshake_headers"]),
            (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                   "sec-websocket-version"}));

  const auto ticket_requests = requests_to("/v1/mobile/realtime/token");
  ASSERT_EQ(ticket_requests.size(), 1u);
  EXPECT_EQ(lower_names(ticket_requests[0]["headers"]),
            (std::set<std::string>{"host", "accept", "x-brackwen-expect-actor", "authorization"}));
  // Each header is logged as a name and value pair, so matching the compact text with its brackets
  // and quotes checks the complete value and the exact spelling of the name.
  EXPECT_THAT(ticket_requests[0]["headers"].dump(),
              ::testing::HasSubstr(R"(["x-brackwen-expect-actor","human"])"));
  EXPECT_THAT(ticket_requests[0]["headers"].dump(),
              ::testing::HasSubstr(R"(["authorization","Bearer )" + kHumanToken + "\"]"));
  EXPECT_EQ(ticket_requests[0]["body_size"], 0);

  // Each publication wakes the sync promptly.
  for (int i = 0; i < 3; ++i) {
    const auto reached = fake_.realtime_publish({{"n", i}}, kAnn);
    ASSERT_TRUE(reached) << reached.error().message;
    EXPECT_EQ(*reached, 1);
    // One wake came from connecting, so the first publication brings the count to 2 and the third
    // to 4.
    EXPECT_TRUE(eventually([&] { return client->wakes() == 2 + i; }, 2s)) << i;
  }
}

TEST_F(RealtimeClientTest, HandlesEveryLineOfAFrameInOrder) {
  auto client = start(human());
  ASSERT_TRUE(eventually([&] { return client->wakes() == 1; }));
  struct Case {
    std::string frame;
    int wakes;
    int pongs;
  };
  // One frame may hold several lines, ended by LF or CRLF. In the third case the connect answer
  // and the publication each wake, which makes 2. In the fourth an array, a line that is not JSON
  // and an empty line are passed over, and the publication behind them still counts. A trailing
  // line break adds no message.
  const Case cases[] = {
      {R"({"push":{"channel":"user:x","pub":{"data":{}}}})", 1, 0},
      {"{}\n{}", 0, 2},
      {"{\"id\":1,\"connect\":{}}\r\n{\"push\":{\"pub\":{}}}", 2, 0},
      {"[1,2]\nnot json\n\n{\"push\":{\"pub\":{}}}", 1, 0},
      {R"({"id":2,"error":{}})", 0, 0},
      {R"({"push":{"pub":null}})", 0, 0},
      {R"({"id":1,"connect":{},"error":{}})", 1, 0},
      {"{ }\r\n", 0, 1},
  };
  int expected = client->wakes();
  std::size_t pongs = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    ASSERT_EQ(reached(fake_.realtime_send(c.frame, kAnn)), 1);
    // The answer to a ping behind the frame marks when the client has
    // handled every line before it.
    ASSERT_EQ(reached(fake_.realtime_send("{}", kAnn)), 1);
    expected += c.wakes;
    // The extra one is the answer to the marker ping. The first case brings the total to 1, and
    // the second adds its two pings and the marker, making 4.
    pongs += static_cast<std::size_t>(c.pongs) + 1;
    ASSERT_TRUE(eventually([&] { return sessions()[0]["received"].size() >= pongs; }, 3s));
    // The poll accepts more answers than expected; this comparison then rejects a surplus or any
    // answer other than the exact text {}.
    EXPECT_EQ(sessions()[0]["received"], json(std::vector<std::string>(pongs, "{}")));
    // No polling is needed: the marker's answer shows that the lines before it were handled, so a
    // missing or extra wake is already visible.
    EXPECT_EQ(client->wakes(), expected);
  }
  // All of it happened on the first session.
  EXPECT_EQ(sessions().size(), 1u);
  EXPECT_EQ(sessions()[0]["open"], true);
}

TEST_F(RealtimeClientTest, IgnoresPublicationsBeforeTheConnectAnswer) {
  // The scripted reply puts a publication in front of the connect answer within the same frame.
  ASSERT_TRUE(fake_.set_next_ticket(
      {{"connect_reply", "{\"push\":{\"pub\":{}}}\n{\"id\":1,\"connect\":{}}"}}));
  auto client = start(human());
  ASSERT_TRUE(eventually([&] { return connected_sessions(kAnn) == 1; }));
  ASSERT_EQ(reached(fake_.realtime_send("{}", kAnn)), 1);
  ASSERT_TRUE(eventually([&] { return sessions()[0]["received"].size() == 1; }, 3s));
  // The answered ping proves both lines were handled, so a count of 1 means that only the connect
  // answer woke the client. The publication sent next does count, which shows that the order made
  // the difference.
  EXPECT_EQ(client->wakes(), 1);
  ASSERT_EQ(reached(fake_.realtime_publish(json::object(), kAnn)), 1);
  ASSERT_EQ(reached(fake_.realtime_send("{}", kAnn)), 1);
  ASSERT_TRUE(eventually([&] { return sessions()[0]["received"].size() == 2; }, 3s));
  EXPECT_EQ(client->wakes(), 2);
}

TEST_F(RealtimeClientTest, EachPrincipalUsesItsRouteAndHearsItsOwnChannel) {
  auto ann = start(human());
  auto bot = start(agent());
  ASSERT_TRUE(eventually([&] { return ann->wakes() == 1 && bot->wakes() == 1; }));
  const auto agent_requests = requests_to("/v1/realtime/token");
  ASSERT_EQ(agent_requests.size(), 1u);
  EXPECT_THAT(agent_requests[0]["headers"].dump(),
              ::testing::HasSubstr(R"(["x-brackwen-expect-actor","agent"])"));
  EXPECT_EQ(requests_to("/v1/mobile/realtime/token").size(), 1u);

  // The Agent's channel is used first and the Human's second, so the last check can see whether
  // the Human's publication also woke the Agent's client.
  ASSERT_EQ(reached(fake_.realtime_publish(json::object(), kBot)), 1);
  ASSERT_TRUE(eventually([&] { return bot->wakes() == 2; }, 3s));
  ASSERT_EQ(reached(fake_.realtime_publish(json::object(), kAnn)), 1);
  ASSERT_TRUE(eventually([&] { return ann->wakes() == 2; }, 3s));
  EXPECT_EQ(bot->wakes(), 2);
}

// The size of the ticket body the fake sends for these members.
std::size_t ticket_body_size(const std::string& url, const std::string& token,
                             const std::string& channel, const std::string& expires_at) {
  // Must have the same members as the ticket the fake sends, in compact form. Their order does not
  // change the length.
  nlohmann::ordered_json body;
  body["url"] = url;
  body["token"] = token;
  body["channel"] = channel;
  body["expires_at"] = expires_at;
  return body.dump().size();
}

// A valid ticket whose body has exactly `size` bytes.
json ticket_of_size(const std::string& origin, std::size_t size) {
  const std::string url = "ws" + origin.substr(4) + std::string(kConnectionPath);
  const std::string expires_at = time_text(1h);
  std::string channel = "user:" + kAnn;
  const std::size_t base = ticket_body_size(url, "rt_sized", channel, expires_at);
  // Each x needs no escaping and adds exactly one byte, so a base of 300 bytes is padded with 7892
  // to reach 8192. The size asked for must not be below the base, as the unsigned difference would
  // wrap. Padding the channel keeps its "user:" start, which a Human's ticket needs.
  channel += std::string(size - base, 'x');
  return {{"url", url}, {"token", "rt_sized"}, {"channel", channel}, {"expires_at", expires_at}};
}

TEST_F(RealtimeClientTest, EveryFailureEndsTheSessionAndANewOneFollowsAfterThePause) {
  const std::string port = std::to_string(fake_.port());
  const RealtimeTiming timing = quick_timing();
  struct Case {
    std::string name;
    std::function<void()> arrange;  // before the client starts
    std::function<void()> trigger;  // once the first session is connected
    // The deadline of its own, on the clock, that ends an attempt without a
    // trigger; none for one that fails by itself.
    std::chrono::milliseconds lasts = 0ms;
  };
  const auto next_ticket = [&](json ticket) {
    // The ticket is captured by copy because the returned function runs long after this parameter
    // is gone; a reference would dangle. The helper for sending does the same with its text.
    return [&, ticket] { ASSERT_TRUE(fake_.set_next_ticket(ticket)); };
  };
  const auto send = [&](std::string text) {
    return [&, text] { ASSERT_EQ(reached(fake_.realtime_send(text)), 1); };
  };
  // Cases without a trigger fail before the session is connected, so they cause no wake of their
  // own. Those with a trigger connect first and are then broken from the fake's side. The body of
  // 8193 bytes is one byte over the size that the next test shows to be accepted.
  const std::vector<Case> cases = {
      {.name = "refused ticket",
       .arrange = [&] { ASSERT_TRUE(fake_.refuse_next_ticket()); },
       .trigger = nullptr},
      {.name = "ticket answered for another actor",
       .arrange =
           [&] {
             ASSERT_TRUE(fake_.set_fault(
                 {{"path", "/v1/mobile/realtime/token"}, {"action", "wrong_actor"}}));
           },
       .trigger = nullptr},
      {.name = "ws ticket URL on a host that is not loopback",
       .arrange = next_ticket({{"url", "ws://192.0.2.1:" + port + "/v1/realtime/connection"}}),
       .trigger = nullptr},
      {.name = "ticket URL with a query",
       .arrange = next_ticket({{"url", "ws://127.0.0.1:" + port + "/v1/realtime/connection?x=1"}}),
       .trigger = nullptr},
      {.name = "wss ticket URL on a port without TLS",
       .arrange = next_ticket({{"url", "wss://127.0.0.1:" + port + "/v1/realtime/connection"}}),
       .trigger = nullptr},
      {.name = "Agent channel for a Human",
       .arrange = next_ticket({{"channel", "agent:" + kBot}}),
       .trigger = nullptr},
      {.name = "expired ticket",
       .arrange = next_ticket({{"expires_at", time_text(-1s)}}),
       .trigger = nullptr},
      {.name = "ticket token equal to the bearer token",
       .arrange = next_ticket({{"token", kHumanToken}}),
       .trigger = nullptr},
      {.name = "ticket body of 8193 bytes",
       .arrange = next_ticket(ticket_of_size(fake_.origin(), 8193)),
       .trigger = nullptr},
      {.name = "opening handshake past the connect deadline",
       .arrange =
           [&] {
             ASSERT_TRUE(fake_.set_fault({{"path", std::string(kConnectionPath)},
                                          {"action", "none"},
                                          {"delay_ms", 30000}}));
           },
       .trigger = nullptr,
       .lasts = timing.connect_timeout},
      {.name = "connect answered with an error",
       .arrange = next_ticket({{"connect_reply", R"({"id":1,"error":{"code":109}})"}}),
       .trigger = nullptr},
      {.name = "oversized frame",
       .arrange = nullptr,
       .trigger = [&] { ASSERT_EQ(reached(fake_.realtime_oversized(65537)), 1); }},
      {.name = "dropped connection",
       .arrange = nullptr,
       .trigger = [&] { ASSERT_EQ(reached(fake_.realtime_drop()), 1); }},
      {.name = "disconnect push",
       .arrange = nullptr,
       .trigger = send(R"({"push":{"disconnect":{"code":3000},"pub":{}}})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_.reset());
    SetUp();
    if (c.arrange) c.arrange();
    // The pause and the session's deadlines wait on this clock, which moves
    // only when the test moves it: no real time is measured.
    WaitNotingClock clock(std::chrono::system_clock::now());
    auto client = start(human(), timing, nullptr, &clock);
    int wakes_before = 0;
    if (c.trigger) {
      ASSERT_TRUE(eventually([&] { return client->wakes() == 1; }));
      c.trigger();
      ASSERT_TRUE(eventually([&] { return sessions()[0]["open"] == false; }, 5s));
      wakes_before = 1;
    } else if (c.lasts > 0ms) {
      // The attempt waits for its deadline, and the pause only follows it.
      ASSERT_TRUE(eventually([&] { return clock.waits_of(c.lasts) == 1; }));
      // Stops 1 ms short of the deadline: with a timeout of 1 s the clock moves 999 ms, and no
      // pause may have begun. The last millisecond then ends the attempt.
      clock.advance(c.lasts - 1ms);
      EXPECT_EQ(clock.waits_of(timing.pause), 0u);
      clock.advance(1ms);
    }
    // After the failure the client waits out its pause, asking for nothing
    // meanwhile; then a new ticket comes and its session connects. The
    // failed session never woke the sync.
    ASSERT_TRUE(eventually([&] { return clock.waits_of(timing.pause) == 1; }));
    EXPECT_EQ(tickets().size(), 1u);
    clock.advance(timing.pause);
    ASSERT_TRUE(eventually([&] { return tickets().size() >= 2; }));
    // Only a session opened after the second ticket was asked for counts as the new one; the first
    // session, which did connect in the cases with a trigger, is left out.
    const std::int64_t second_us = tickets()[1]["at_us"];
    ASSERT_TRUE(eventually([&] { return connected_sessions(kAnn, second_us) == 1; }));
    ASSERT_TRUE(eventually([&] { return client->wakes() >= wakes_before + 1; }, 3s));
    // Polling for "at least" and then comparing exactly catches a wake too many. For the
    // disconnect push this means that the "pub" beside it must not have woken the client.
    EXPECT_EQ(client->wakes(), wakes_before + 1);
  }
}

TEST_F(RealtimeClientTest, AcceptsATicketBodyOfExactly8192Bytes) {
  ASSERT_TRUE(fake_.set_next_ticket(ticket_of_size(fake_.origin(), 8192)));
  auto client = start(human());
  ASSERT_TRUE(eventually([&] { return client->wakes() == 1; }));
  EXPECT_EQ(tickets().size(), 1u);
}

TEST_F(RealtimeClientTest, AbandonsTheSessionWhenItsBoundElapses) {
  struct Case {
    std::string name;
    std::chrono::milliseconds longest;
    std::chrono::milliseconds expires_in;
    std::chrono::milliseconds bound;
  };
  // The smaller limit decides: 700 ms against a ticket good for an hour gives 700 ms, and 30 s
  // against a ticket good for 1200 ms gives 1200 ms.
  const Case cases[] = {
      {.name = "longest session", .longest = 700ms, .expires_in = 1h, .bound = 700ms},
      {.name = "ticket expiry", .longest = 30s, .expires_in = 1200ms, .bound = 1200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_.reset());
    SetUp();
    // The ticket's expiry is written in whole milliseconds; the client reads
    // it against this clock, which moves only when the test moves it.
    const auto now =
        std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    ASSERT_TRUE(
        fake_.set_next_ticket({{"expires_at", date::format("%FT%TZ", now + c.expires_in)}}));
    // Starting at the same rounded time as the expiry text leaves exactly 1200 ms on the ticket. A
    // start with a fraction of a millisecond would give a slightly shorter wait, which the exact
    // count below would miss.
    WaitNotingClock clock(now);
    RealtimeTiming timing = quick_timing();
    timing.longest_session = c.longest;
    auto client = start(human(), timing, nullptr, &clock);
    ASSERT_TRUE(eventually([&] { return client->wakes() >= 1; }));
    // Connected, the session waits for its bound; it stays open until the
    // clock reaches the bound and ends once it has.
    EXPECT_GE(clock.waits_of(c.bound), 1u);
    clock.advance(c.bound - 1ms);
    // At 1 ms before the bound the fake must still see the session open; the next step reaches the
    // bound exactly.
    EXPECT_EQ(sessions()[0]["open"], true);
    clock.advance(1ms);
    ASSERT_TRUE(eventually([&] { return sessions()[0]["open"] == false; }, 5s));
  }
}

TEST_F(RealtimeClientTest, CancellationEndsTheClientPromptlyWhereverItWaits) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<bool()> waiting;
  };
  // Builds a check that the request has reached the fake. The path is kept as a view, so it has to
  // refer to a literal or a constant, as it does in both uses.
  const auto logged = [&](std::string_view path) {
    return [&, path] { return !requests_to(path).empty(); };
  };
  // The client's pause and session deadlines wait on this clock, which
  // stands still: a wait on it is seen, and nothing expires by itself.
  // Every wait the client could be held in lasts 30 s or more, so an end
  // within kPromptly is the cancellation's doing, with seconds to spare on
  // a loaded machine.
  constexpr auto kPromptly = 10s;
  // One clock serves all the cases and moves on by two pauses at the end of each, so later cases
  // start ahead of real time.
  ManualClock clock(std::chrono::system_clock::now());
  const std::vector<Case> cases = {
      {"connected", nullptr, [&] { return connected_sessions(kAnn) == 1; }},
      {"in the ticket request",
       [&] {
         ASSERT_TRUE(fake_.set_fault(
             {{"path", "/v1/mobile/realtime/token"}, {"action", "none"}, {"delay_ms", 30000}}));
       },
       logged("/v1/mobile/realtime/token")},
      {"in the opening handshake",
       [&] {
         ASSERT_TRUE(fake_.set_fault(
             {{"path", std::string(kConnectionPath)}, {"action", "none"}, {"delay_ms", 30000}}));
       },
       logged(kConnectionPath)},
      {"in the pause", [&] { ASSERT_TRUE(fake_.refuse_next_ticket()); },
       [&] { return !tickets().empty() && clock.pending_waits() == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fake_.reset());
    SetUp();
    if (c.arrange) c.arrange();
    RealtimeTiming timing = quick_timing();
    timing.ticket_timeout = 60s;
    timing.connect_timeout = 60s;
    timing.pause = 60s;
    auto client = start(human(), timing, nullptr, &clock);
    ASSERT_TRUE(eventually(c.waiting));
    // Measured on the real steady clock, since the client's own clock stands still.
    const auto cancelled_at = std::chrono::steady_clock::now();
    client->cancel();
    ASSERT_TRUE(eventually([&] { return client->done(); }, kPromptly));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, kPromptly);
    // A cancelled client is expected to return normally, not to end with an exception.
    EXPECT_FALSE(client->threw());
    const std::size_t ticket_count = requests_to("/v1/mobile/realtime/token").size();
    if (c.name == "connected") {
      // The connection is dropped, not left behind.
      EXPECT_TRUE(eventually([&] { return sessions()[0]["open"] == false; }, 3s));
    }
    // A loop that outlived its cancellation would still hold the HTTP
    // client, and would ask for a ticket again once its pause ended.
    EXPECT_EQ(http_.use_count(), 1);
    // Moves 120 s on, twice the pause, so a loop still waiting in its pause would be released and
    // ask for another ticket.
    clock.advance(2 * timing.pause);
    EXPECT_EQ(requests_to("/v1/mobile/realtime/token").size(), ticket_count);
  }
}

// ---------------------------------------------------------------------------
// "wss": a TLS front in this process, made with a throw-away CA, passes the
// decrypted bytes on to the fake.

class TlsFront {
 public:
  // Port 0 lets the system choose a free port, which port() reports afterwards. The TLS context is
  // held by reference and must outlive this object. The accept loop starts in the body, once every
  // member exists.
  TlsFront(asio::ssl::context& tls, std::uint16_t backend)
      : acceptor_(thread_.io(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        tls_(tls),
        backend_(backend) {
    asio::co_spawn(thread_.io(), accept_loop(), report);
  }
  // Its tasks use the members, so they stop first.
  ~TlsFront() { thread_.stop(); }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

  // Copies until a read or a write fails, and end of stream counts as a failed read. The shared
  // pointers keep both streams alive until the second pump has finished as well.
  template <class From, class To>
  static asio::awaitable<void> pump(std::shared_ptr<From> from, std::shared_ptr<To> to,
                                    std::shared_ptr<asio::ip::tcp::socket> backend) {
    std::array<char, 4096> buffer{};
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = co_await from->async_read_some(
          asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*to, asio::buffer(buffer.data(), n),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    boost::system::error_code ignored;
    // Closing the backend socket ends the opposite direction too: a pump reading from it fails at
    // once, and one writing to it fails at its next write.
    backend->close(ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // An accept error ends the loop, whereas a failed handshake or backend connection below
      // drops just that one connection and goes on accepting.
      if (ec) co_return;
      auto front = std::make_shared<TlsStream>(std::move(socket), tls_);
      // The handshake is awaited inside the loop, so the next connection is accepted only after
      // this one has succeeded or failed.
      co_await front->async_handshake(asio::ssl::stream_base::server,
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      auto back = std::make_shared<asio::ip::tcp::socket>(acceptor_.get_executor());
      const asio::ip::tcp::endpoint backend(asio::ip::make_address("127.0.0.1"), backend_);
      co_await back->async_connect(backend, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) continue;
      asio::co_spawn(acceptor_.get_executor(), pump(front, back, back), report);
      asio::co_spawn(acceptor_.get_executor(), pump(back, front, back), report);
    }
  }

  // Declared first because the acceptor is built on its io_context and has to be destroyed before
  // it.
  IoThread thread_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ssl::context& tls_;
  std::uint16_t backend_;
};

class RealtimeTlsTest : public RealtimeClientTest {
 protected:
  void SetUp() override {
#ifndef BRACKWEN_TEST_TLS_ROOTS
    // Returns from this function and keeps the test body from running, so the certificates are
    // made only in builds that can trust a test root.
    GTEST_SKIP() << "this build cannot trust a test root";
#endif
    ca_ = std::make_unique<::brackwen::testing::TestCa>();
    ASSERT_TRUE(ca_->ok());
    // The certificate names localhost, which has to match the host in the ticket URL for the
    // client to accept the server.
    ASSERT_TRUE(ca_->issue_leaf("leaf", "DNS:localhost"));
    RealtimeClientTest::SetUp();
  }
  std::string read(const std::string& name) const { return ca_->read(name); }

  std::unique_ptr<::brackwen::testing::TestCa> ca_;
};

TEST_F(RealtimeTlsTest, ConnectsOverTlsToAnotherHostThanTheApi) {
#ifdef BRACKWEN_TEST_TLS_ROOTS
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  server_tls.use_certificate_chain_file(ca_->file("leaf.pem").string());
  server_tls.use_private_key_file(ca_->file("leaf.key").string(), asio::ssl::context::pem);
  // Declared after its TLS context and before the client, so on leaving the test the client ends
  // first, then the front, then the context.
  TlsFront front(server_tls, fake_.port());

  net::TlsSettings settings;
  // Adds the throw-away CA to the roots this client trusts; without it the front's certificate
  // would be rejected.
  settings.extra_test_root_pem = read("ca.pem");
  auto tls = net::make_tls_context(settings);
  ASSERT_TRUE(tls) << tls.error().message;

  // The API is http://127.0.0.1 and the session is on wss://localhost.
  const std::string url =
      "wss://localhost:" + std::to_string(front.port()) + std::string(kConnectionPath);
  ASSERT_TRUE(fake_.set_next_ticket({{"url", url}, {"token", "rt_tls"}}));
  auto client = start(human(), quick_timing(), std::move(tls).value());
  ASSERT_TRUE(eventually([&] { return client->wakes() == 1; }));
  const json session = sessions()[0];
  EXPECT_EQ(session["first_frame"], R"({"connect":{"token":"rt_tls"},"id":1})");
  // The quotes on both sides make this match the whole Host value, port included, so the client
  // must name the ticket's host and not the API's.
  EXPECT_THAT(session["handshake_headers"].dump(),
              ::testing::HasSubstr("\"localhost:" + std::to_string(front.port()) + "\""));
  // After the connect, a publication has to travel back through the front as well, which covers
  // the direction from the backend to the client.
  ASSERT_EQ(reached(fake_.realtime_publish(json::object(), kAnn)), 1);
  EXPECT_TRUE(eventually([&] { return client->wakes() == 2; }, 3s));
#endif
}

}  // namespace
}  // namespace brackwen::realtime
