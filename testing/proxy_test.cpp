// The Daemon's pass-through to the remote service, seen from both ends: what
// the fake remote service receives, what the local client gets back, and how
// requests still in flight fare when the Daemon is told to stop.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "build_config.h"
#include "local-ipc/sha256.h"
#include "testing/cache_seed.h"
#include "testing/daemon_process.h"
#include "testing/daemon_with_remote.h"
#include "testing/eventually.h"
#include "testing/fake_remote/fake_remote_client.h"

namespace brackwen::testing {
namespace proxy_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_remote::FakeRemote;
using nlohmann::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// One Human per concern, so that the live-profile side effects of one test
// never show in another.
const std::string kUser = hex_id("usr_", 1);
// Loses its live profile through a 401 with the code unauthorized, so a test that needs a live
// profile must not use this user.
const std::string kForgetUser = hex_id("usr_", 2);
// Gets a 401 with a different code, after which its profile must still be able to go live.
const std::string kExpiredUser = hex_id("usr_", 3);
// The only participant of kOddTopic in seed_data, so that leaving that topic is a request the
// remote service accepts.
const std::string kLeaveUser = hex_id("usr_", 4);
const std::string kToken = std::string(build::kHumanTokenPrefix) + "proxyHuman";
const std::string kForgetToken = std::string(build::kHumanTokenPrefix) + "proxyForget";
const std::string kExpiredToken = std::string(build::kHumanTokenPrefix) + "proxyExpired";
const std::string kLeaveToken = std::string(build::kHumanTokenPrefix) + "proxyLeave";
const std::string kTopic = hex_id("topic_", 1);
// A Topic the remote service knows but whose identifier the cache refuses.
const std::string kOddTopic = "topic_notHex";

// The realtime client of a live profile asks for its ticket here. The tests take a logged request
// to this path, with a given token, as the sign that the profile is live.
constexpr std::string_view kHumanTicketPath = "/v1/mobile/realtime/token";

// The thirteen passed-back names, the two the Daemon adds to every answer,
// and the framing of a connection it closes.
const std::set<std::string> kAnswerHeaders = {
    "content-type",
    "content-length",
    "content-encoding",
    "content-disposition",
    "content-range",
    "accept-ranges",
    "etag",
    "retry-after",
    "location",
    "www-authenticate",
    "x-brackwen-actor",
    "x-brackwen-error-code",
    "x-request-id",
    "cache-control",
    "x-brackwen-daemon-protocol",
    "connection",
};

// Gives each user one token and makes kUser and kLeaveUser the only participants of their topics.
// A test that needs another user has to add it to the pairs here.
json seed_data() {
  json users = json::array();
  json tokens = json::array();
  const std::vector<std::pair<std::string, std::string>> people = {{kUser, kToken},
                                                                   {kForgetUser, kForgetToken},
                                                                   {kExpiredUser, kExpiredToken},
                                                                   {kLeaveUser, kLeaveToken}};
  for (const auto& [user, token] : people) {
    users.push_back({{"id", user}});
    tokens.push_back({{"token", token}, {"principal", user}});
  }
  return {{"users", users},
          {"tokens", tokens},
          {"topics",
           {{{"id", kTopic}, {"participants", {kUser}}},
            {{"id", kOddTopic}, {"participants", {kLeaveUser}}}}}};
}

// Returns each value sent under the name, in order, and an empty vector when there is none.
// Comparing the result with a vector of one element therefore checks the value and also that the
// header was not repeated.
std::vector<std::string> values(const HttpAnswer& answer, const std::string& name) {
  std::vector<std::string> found;
  auto [first, last] = answer.headers.equal_range(name);
  for (auto it = first; it != last; ++it) found.push_back(it->second);
  return found;
}

// The fake's JSON body of exactly `size` bytes.
std::string padding_body(std::size_t size) {
  // The ten bytes taken off are the eight before the padding and the two after it, so a size of
  // 200000 holds 199990 letters. The size must be at least 10, or the unsigned subtraction wraps
  // round.
  return R"({"pad":")" + std::string(size - 10, 'a') + R"("})";
}

std::string lower(std::string text) {
  // tolower is undefined for negative values, which a plain char can hold, hence the detour
  // through unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The logged headers of one request to the fake, names in lower case.
Headers logged_headers(const json& item) {
  // A list of pairs rather than a map, because the tests look at the order of the headers and at
  // repeated names.
  Headers headers;
  for (const auto& pair : item["headers"]) {
    headers.emplace_back(lower(pair[0].get<std::string>()), pair[1].get<std::string>());
  }
  return headers;
}

// Fetches the whole log anew on each call. If that fails, a test failure is recorded as well as an
// empty list returned, so a test that expects no request cannot pass merely because the log was
// out of reach.
std::vector<json> logged(const FakeRemote& fake, const std::function<bool(const json&)>& match) {
  std::vector<json> found;
  auto log = fake.request_log();
  EXPECT_TRUE(log.ok());
  if (!log.ok()) return found;
  for (const auto& item : (*log)["items"]) {
    if (match(item)) found.push_back(item);
  }
  return found;
}

std::vector<json> logged_target(const FakeRemote& fake, const std::string& target) {
  // The target is compared whole, with its query string, which is how a test can tell its own
  // request from others to the same path.
  return logged(fake, [&](const json& item) { return item["target"] == target; });
}

// Polls the fake's log until `match` finds a request; false after `timeout`.
bool wait_logged(const FakeRemote& fake, const std::function<bool(const json&)>& match,
                 std::chrono::milliseconds timeout = 10s) {
  // An empty result is no failure by itself here: the log is read again until a request matches or
  // the time is up.
  return eventually([&] { return !logged(fake, match).empty(); }, timeout);
}

// Matches by path and by token, since several users may have live profiles on the same Daemon. The
// returned function keeps its own copy of the token and may outlive the argument.
std::function<bool(const json&)> ticket_request_of(const std::string& token) {
  return [token](const json& item) {
    if (item["target"] != kHumanTicketPath) return false;
    for (const auto& [name, value] : logged_headers(item)) {
      if (name == "authorization" && value == "Bearer " + token) return true;
    }
    return false;
  };
}

HttpCall to_remote(const FakeRemote& fake, std::string method, std::string target,
                   const std::string& token = kToken, Headers extra = {},
                   std::optional<std::string> body = std::nullopt) {
  HttpCall call;
  call.method = std::move(method);
  call.target = std::move(target);
  // This has to stay the first header: TransportFailuresAndRemoteErrors points a call at a dead
  // port by changing headers[0].
  call.headers.emplace_back("x-brackwen-api-base", fake.origin());
  // An empty token means no authorization header, either for a request without a credential or
  // because the test places the header itself among the extra ones.
  if (!token.empty()) call.headers.emplace_back("authorization", "Bearer " + token);
  for (auto& header : extra) call.headers.push_back(std::move(header));
  call.body = std::move(body);
  return call;
}

void set_fault(const FakeRemote& fake, const json& fault) {
  auto set = fake.set_fault(fault);
  ASSERT_TRUE(set.ok()) << set.error().message;
}

// Serves for errors the Daemon makes and for those it passes back from the remote service: both
// have to carry their code in the header and must not be stored by a cache.
void expect_error(const std::optional<HttpAnswer>& answer, int status, const std::string& code) {
  ASSERT_TRUE(answer) << "no answer";
  EXPECT_EQ(answer->status, status) << answer->body;
  EXPECT_EQ(answer->header("x-brackwen-error-code"), code);
  EXPECT_EQ(answer->header("cache-control"), "no-store");
}

// One fake remote service and one Daemon for the tests that need no stop.
class ProxyTest : public ::testing::Test {
 protected:
  // Starting a Daemon and a fake for each test would be slow, so the suite shares one of each.
  // Whether they did start is asserted in SetUp, for each test anew.
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempDir>();
    fs::create_directory(root_->path() / "config");
    fake_ = std::make_unique<FakeRemote>();
    // Proxy settings in the environment are never used for the remote
    // service: were they, every call would fail at the dead address.
    daemon_ = std::make_unique<DaemonProcess>(
        root_->path() / "runtime", std::vector<std::pair<std::string, std::string>>{
                                       {"BRACKWEN_CONFIG_DIR", (root_->path() / "config").string()},
                                       {"http_proxy", "http://127.0.0.1:1"},
                                       {"HTTP_PROXY", "http://127.0.0.1:1"},
                                       {"all_proxy", "http://127.0.0.1:1"},
                                       {"ALL_PROXY", "http://127.0.0.1:1"},
                                       {"no_proxy", "\x01unset"},
                                       {"NO_PROXY", "\x01unset"}});
  }
  static void TearDownTestSuite() {
    // The Daemon ends first, while the remote service it may still be calling and the directory it
    // runs in exist.
    daemon_.reset();
    fake_.reset();
    root_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(fake_->started());
    ASSERT_TRUE(daemon_->started()) << daemon_->stderr_so_far();
    // The fake is put back to the same data before each test, but the Daemon runs on and keeps
    // what it has learnt about a user.
    ASSERT_TRUE(fake_->reset().ok());
    auto seeded = fake_->seed(seed_data());
    ASSERT_TRUE(seeded.ok()) << seeded.error().message;
  }

  static const FakeRemote& fake() { return *fake_; }
  static const DaemonProcess& daemon() { return *daemon_; }

 private:
  // Static because the suite functions create and destroy them, while each test runs in a fixture
  // object of its own.
  static inline std::unique_ptr<TempDir> root_;
  static inline std::unique_ptr<FakeRemote> fake_;
  static inline std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(ProxyTest, ForwardsOnlyTheAllowedRequestHeaders) {
  const std::string target = "/v1/topics?probe=headers";
  // The list gives the expected order as well as the expected names: sorted by name, with the two
  // accept values in the order in which the client sent them.
  const Headers forwarded = {
      {"accept", "application/json"},       {"accept", "text/plain"},
      {"accept-encoding", "identity"},      {"authorization", "Bearer " + kToken},
      {"content-type", "application/json"}, {"if-match", "\"v1\""},
      {"idempotency-key", "key-1"},         {"range", "bytes=0-"},
      {"x-brackwen-expect-actor", "human"},
  };
  // Sent in another order than the forwarded one, mixed with what must stay.
  HttpCall call = to_remote(fake(), "GET", target, "",
                            {{"cookie", "session=secret"},
                             {"x-brackwen-expect-actor", "human"},
                             {"user-agent", "tolve-test"},
                             {"range", "bytes=0-"},
                             {"accept", "application/json"},
                             {"idempotency-key", "key-1"},
                             {"if-match", "\"v1\""},
                             {"x-other", "1"},
                             {"content-type", "application/json"},
                             {"authorization", "Bearer " + kToken},
                             {"accept-encoding", "identity"},
                             {"accept", "text/plain"}});
  // The call was built with an empty token, so the authorization header stands in the middle of
  // the others and takes part in the reordering.
  auto answer = daemon().call(call);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;

  const auto requests = logged_target(fake(), target);
  ASSERT_EQ(requests.size(), 1u);
  Headers received = logged_headers(requests[0]);
  // The host must be that of the remote service, not the local one the client used to reach the
  // Daemon.
  const std::string host = "127.0.0.1:" + std::to_string(fake().port());
  EXPECT_EQ(std::count(received.begin(), received.end(),
                       std::pair<std::string, std::string>("host", host)),
            1);
  // Host has been checked and is left out of the comparison. The exact match then shows that
  // cookie, user-agent, x-other and the Daemon's own x-brackwen-api-base did not go out.
  std::erase_if(received, [](const auto& header) { return header.first == "host"; });
  EXPECT_EQ(received, forwarded);
}

TEST_F(ProxyTest, PassesBackOnlyTheAllowedResponseHeaders) {
  const std::string path = "/v1/topics/" + kTopic;
  // The action none leaves the normal answer in place and only adds these headers. Some of them,
  // such as set-cookie, vary and x-other, must be dropped, and the rest must come through.
  set_fault(fake(), {{"path", path},
                     {"method", "GET"},
                     {"action", "none"},
                     {"headers", json::array({{"set-cookie", "session=secret"},
                                              {"cache-control", "max-age=60"},
                                              {"etag", "\"v7\""},
                                              {"www-authenticate", "Bearer realm=\"a\""},
                                              {"www-authenticate", "Bearer realm=\"b\""},
                                              {"content-disposition", "inline"},
                                              {"accept-ranges", "bytes"},
                                              {"vary", "accept"},
                                              {"x-other", "1"}})}});
  auto answer = daemon().call(to_remote(fake(), "GET", path));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  for (const auto& [name, value] : answer->headers) {
    EXPECT_TRUE(kAnswerHeaders.contains(name)) << name << ": " << value;
  }
  // One value only: the remote max-age is replaced, not joined by a second cache-control header.
  EXPECT_EQ(values(*answer, "cache-control"), std::vector<std::string>{"no-store"});
  // A header that may be repeated keeps both of its values and their order.
  EXPECT_EQ(values(*answer, "www-authenticate"),
            (std::vector<std::string>{"Bearer realm=\"a\"", "Bearer realm=\"b\""}));
  EXPECT_EQ(answer->header("etag"), "\"v7\"");
  EXPECT_EQ(answer->header("content-disposition"), "inline");
  EXPECT_EQ(answer->header("accept-ranges"), "bytes");
  EXPECT_EQ(answer->header("x-brackwen-actor"), "human");
  EXPECT_TRUE(answer->header("x-request-id"));
  EXPECT_EQ(answer->header("x-brackwen-daemon-protocol"), "1");
  EXPECT_EQ(json::parse(answer->body, nullptr, false).value("id", ""), kTopic) << answer->body;
}

TEST_F(ProxyTest, HeadKeepsTheAnnouncedLength) {
  const std::string path = "/v1/probe/head";
  // Sticky, because the one fault has to serve two requests, first the GET and then the HEAD.
  set_fault(fake(), {{"path", path}, {"action", "oversized"}, {"size", 321}, {"sticky", true}});
  auto got = daemon().call(to_remote(fake(), "GET", path));
  auto head = daemon().call(to_remote(fake(), "HEAD", path));
  ASSERT_TRUE(got && head);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->header("content-length"), "321");
  EXPECT_EQ(head->status, 200);
  // A HEAD answer announces the length that a GET would have, here 321, although no body follows.
  // Deriving the length from the empty body would give 0.
  EXPECT_EQ(values(*head, "content-length"), std::vector<std::string>{"321"});
  EXPECT_EQ(head->body, "");
}

TEST_F(ProxyTest, RefusesADeclaredBodyOverTheLimitWithoutCallingTheRemote) {
  HttpConnection connection(daemon().socket());
  ASSERT_TRUE(connection.connected());
  // The body itself is never sent: the answer must not wait for it.
  ASSERT_TRUE(connection.send(std::string("POST /v1/topics/") + kTopic +
                              "/messages?probe=large HTTP/1.1\r\nhost: " + build::kLocalHost +
                              "\r\nx-brackwen-api-base: " + fake().origin() +
                              "\r\nauthorization: Bearer " + kToken +
                              "\r\ncontent-type: application/json\r\n"
                              "content-length: 100000001\r\n\r\n"));
  auto answer = connection.read_answer(false, 10s);
  expect_error(answer, 413, "body_too_large");
  // The query marks this request, so the log can show that it was turned down before the remote
  // service heard of it.
  EXPECT_TRUE(logged(fake(), [](const json& item) {
                return item["target"].get<std::string>().find("probe=large") != std::string::npos;
              }).empty());
}

TEST_F(ProxyTest, SendsAChunkedBodyWithItsLength) {
  const std::string target = "/v1/probe/chunked";
  HttpCall call;
  // Written by hand to control the framing: the body comes in two chunks, of 4 and 6 bytes.
  call.raw = "PUT " + target + " HTTP/1.1\r\nhost: " + std::string(build::kLocalHost) +
             "\r\nx-brackwen-api-base: " + fake().origin() + "\r\nauthorization: Bearer " + kToken +
             "\r\ntransfer-encoding: chunked\r\nconnection: close\r\n\r\n"
             "4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n";
  auto answer = daemon().call(call);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404) << answer->body;  // the fake knows no such route

  const auto requests = logged_target(fake(), target);
  ASSERT_EQ(requests.size(), 1u);
  // The chunks arrive joined, as ten bytes under a single content-length, and the chunked framing
  // of the local connection is not carried over.
  EXPECT_EQ(requests[0]["body"], "0123456789");
  int lengths = 0;
  for (const auto& [name, value] : logged_headers(requests[0])) {
    EXPECT_NE(name, "transfer-encoding");
    if (name == "content-length") {
      ++lengths;
      EXPECT_EQ(value, "10");
    }
  }
  EXPECT_EQ(lengths, 1);
}

TEST_F(ProxyTest, SuccessForAnotherActorIsNotPassedOn) {
  struct Row {
    const char* what;
    std::string method;
    std::string target;
    json fault;
    std::optional<std::string> body;
    std::string code;
  };
  const std::string messages = "/v1/topics/" + kTopic + "/messages";
  // An answer counts as confirmed only if it names the expected actor exactly once. For a read the
  // wrong answer is just invalid, whereas a write may already have taken effect, so its code says
  // that the outcome is unknown.
  const std::vector<Row> rows = {
      {.what = "read, the other actor",
       .method = "GET",
       .target = "/v1/topics",
       .fault = {{"path", "/v1/topics"}, {"action", "wrong_actor"}, {"actor", "agent"}},
       .body = std::nullopt,
       .code = "invalid_response"},
      {.what = "read, no actor",
       .method = "GET",
       .target = "/v1/topics",
       .fault = {{"path", "/v1/topics"}, {"action", "no_actor"}},
       .body = std::nullopt,
       .code = "invalid_response"},
      {.what = "read, the actor twice",
       .method = "GET",
       .target = "/v1/topics",
       .fault = {{"path", "/v1/topics"}, {"action", "repeated_actor"}},
       .body = std::nullopt,
       .code = "invalid_response"},
      {.what = "OPTIONS is a read",
       .method = "OPTIONS",
       .target = "/v1/probe/options",
       .fault = {{"path", "/v1/probe/options"},
                 {"action", "status"},
                 {"status", 200},
                 {"headers", {{"x-brackwen-actor", "agent"}}}},
       .body = std::nullopt,
       .code = "invalid_response"},
      {.what = "write, the other actor",
       .method = "POST",
       .target = messages,
       .fault = {{"path", messages}, {"action", "wrong_actor"}, {"actor", "agent"}},
       .body = R"({"text":"hello"})",
       .code = "request_unconfirmed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    set_fault(fake(), row.fault);
    Headers extra;
    if (row.body) extra.emplace_back("content-type", "application/json");
    auto answer = daemon().call(to_remote(fake(), row.method, row.target, kToken, extra, row.body));
    expect_error(answer, 502, row.code);
    // The refusal is the Daemon's own answer, so it names neither the caller's actor nor the one
    // the remote service claimed.
    EXPECT_EQ(answer->header("x-brackwen-actor"), "anonymous");
  }
  // The write did reach the remote service; only its confirmation is missing.
  EXPECT_EQ(logged_target(fake(), messages).size(), 1u);
}

TEST_F(ProxyTest, TransportFailuresAndRemoteErrors) {
  struct Row {
    const char* what;
    std::string method;
    std::string path;
    json fault;  // set on `path`; null: none, and the origin is a dead port
    int status;
    std::string code;
    std::optional<std::string> retry_after = std::nullopt;
  };
  // The connection is cut without an answer. The path is missing here because the loop below adds
  // the one of each row.
  const json drop = {{"action", "drop"}};
  // Builds an error answer of the remote service with a retry-after of 5, a value the rows can
  // recognise when it comes back.
  auto remote = [](int status, const std::string& code) {
    return json{{"action", "status"},
                {"status", status},
                {"code", code},
                {"headers", {{"retry-after", "5"}}}};
  };
  // What a lost answer means depends on the method. GET, HEAD and OPTIONS change nothing and
  // report network_error; POST, DELETE and PUT report request_unconfirmed, even where the
  // connection was refused.
  const std::vector<Row> rows = {
      {.what = "GET dropped",
       .method = "GET",
       .path = "/v1/probe/drop-get",
       .fault = drop,
       .status = 502,
       .code = "network_error"},
      {.what = "HEAD dropped",
       .method = "HEAD",
       .path = "/v1/probe/drop-head",
       .fault = drop,
       .status = 502,
       .code = "network_error"},
      {.what = "OPTIONS dropped",
       .method = "OPTIONS",
       .path = "/v1/probe/drop-options",
       .fault = drop,
       .status = 502,
       .code = "network_error"},
      {.what = "POST dropped",
       .method = "POST",
       .path = "/v1/probe/drop-post",
       .fault = drop,
       .status = 502,
       .code = "request_unconfirmed"},
      {.what = "DELETE dropped",
       .method = "DELETE",
       .path = "/v1/probe/drop-delete",
       .fault = drop,
       .status = 502,
       .code = "request_unconfirmed"},
      {.what = "GET refused",
       .method = "GET",
       .path = "/v1/probe/refused",
       .fault = nullptr,
       .status = 502,
       .code = "network_error"},
      {.what = "PUT refused",
       .method = "PUT",
       .path = "/v1/probe/refused",
       .fault = nullptr,
       .status = 502,
       .code = "request_unconfirmed"},
      // Remote error answers are no transport failures: they pass back.
      {.what = "POST answered 503",
       .method = "POST",
       .path = "/v1/probe/busy",
       .fault = remote(503, "unavailable"),
       .status = 503,
       .code = "unavailable",
       .retry_after = "5"},
      {.what = "GET answered 500",
       .method = "GET",
       .path = "/v1/probe/broken",
       .fault = remote(500, "internal_error"),
       .status = 500,
       .code = "internal_error",
       .retry_after = "5"},
      {.what = "PATCH answered 429",
       .method = "PATCH",
       .path = "/v1/probe/limited",
       .fault = remote(429, "rate_limited"),
       .status = 429,
       .code = "rate_limited",
       .retry_after = "5"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    HttpCall call = to_remote(fake(), row.method, row.path);
    if (row.fault.is_null()) {
      // Replaces the origin set by to_remote with a loopback port on which nothing is expected to
      // listen.
      call.headers[0].second = "http://127.0.0.1:1";
    } else {
      // The row is const and the faults are shared between rows, so the path goes into a copy.
      json fault = row.fault;
      fault["path"] = row.path;
      set_fault(fake(), fault);
    }
    auto answer = daemon().call(call);
    expect_error(answer, row.status, row.code);
    // Both sides are optional: a row without a value also requires that the header is absent.
    EXPECT_EQ(answer->header("retry-after"), row.retry_after);
    // The client never repeats a request by itself.
    if (!row.fault.is_null()) {
      EXPECT_EQ(logged_target(fake(), row.path).size(), 1u);
    }
  }
}

TEST_F(ProxyTest, LargeBodiesPassThroughWhole) {
  constexpr std::size_t kAnswerSize = 20'000'000;
  // The same 20 MB are sent once with a length and once in chunks, and the client must see the
  // framing that the remote service chose.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with its length");
    const std::string path = std::string("/v1/probe/large-") + (chunked ? "chunked" : "length");
    set_fault(
        fake(),
        {{"path", path}, {"action", "oversized"}, {"size", kAnswerSize}, {"chunked", chunked}});
    auto answer = daemon().call(to_remote(fake(), "GET", path));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    if (chunked) {
      EXPECT_EQ(answer->header("transfer-encoding"), "chunked");
      EXPECT_FALSE(answer->header("content-length"));
    } else {
      EXPECT_EQ(values(*answer, "content-length"),
                std::vector<std::string>{std::to_string(kAnswerSize)});
    }
    // Compared inside EXPECT_TRUE so that a failure prints the number of bytes and not two bodies
    // of 20 MB.
    EXPECT_TRUE(answer->body == padding_body(kAnswerSize)) << answer->body.size() << " bytes";
  }

  const std::string target = "/v1/probe/upload";
  std::string upload(3'000'000, '\0');
  // The values run through 0 to 250 and repeat only after 251 bytes, a length that fits no
  // power-of-two buffer. A block that is lost, doubled or moved therefore changes the hash, and
  // the null bytes catch code that treats the body as a C string.
  for (std::size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 7 % 251);
  auto answer = daemon().call(to_remote(fake(), "POST", target, kToken,
                                        {{"content-type", "application/octet-stream"}}, upload));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404) << answer->body;  // the fake knows no such route
  const auto requests = logged_target(fake(), target);
  ASSERT_EQ(requests.size(), 1u);
  // The fake reports the size and the hash, which are enough to prove that the upload arrived
  // whole and in order.
  EXPECT_EQ(requests[0]["body_size"], upload.size());
  EXPECT_EQ(requests[0]["body_sha256"], ipc::sha256_hex(upload));
  Headers framing;
  for (const auto& [name, value] : logged_headers(requests[0])) {
    if (name == "content-length" || name == "transfer-encoding") framing.emplace_back(name, value);
  }
  // Exactly one framing header may be left: the length as the client gave it, with no chunked
  // encoding beside it.
  EXPECT_EQ(framing, (Headers{{"content-length", std::to_string(upload.size())}}));
}

TEST_F(ProxyTest, TheAnswerHeadArrivesBeforeTheWholeBody) {
  const std::string path = "/v1/probe/stalled";
  constexpr std::size_t kSize = 200'000;
  constexpr auto kStall = 2000ms;
  // The stall given to the fake is the same constant that limits the elapsed time below, so the
  // two cannot drift apart.
  set_fault(fake(),
            {{"path", path}, {"action", "stalled"}, {"size", kSize}, {"stall_ms", kStall.count()}});
  HttpConnection connection(daemon().socket());
  ASSERT_TRUE(connection.connected());
  // Read before the request goes out, so the measured time covers the whole way to the remote
  // service and back.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(connection.send(format_request(to_remote(fake(), "GET", path))));
  auto head = connection.read_head(10s);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-length"), std::to_string(kSize));
  // Half of the 200000 bytes is what the fake sends before it stalls. A Daemon that collected the
  // whole body first would deliver nothing until the stall was over.
  EXPECT_TRUE(connection.wait_for_bytes(kSize / 2, 10s));
  // The fake holds the second half back for kStall: whatever came before
  // that was passed on as it arrived.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kStall);
  auto rest = connection.read_to_close(10s);
  ASSERT_TRUE(rest);
  // What read_to_close returns includes the half already waited for, so it can be compared with
  // the complete body.
  EXPECT_TRUE(*rest == padding_body(kSize)) << rest->size() << " bytes";
}

TEST_F(ProxyTest, ARemoteBodyThatBreaksOffLeavesTheAnswerUnfinished) {
  struct Row {
    std::string method;
    bool chunked;
  };
  // The POST is here because a write normally reports request_unconfirmed when it fails. Once the
  // head has gone out the status can no longer change, so it ends like the reads do.
  for (const Row& row : {Row{"GET", false}, Row{"POST", false}, Row{"GET", true}}) {
    SCOPED_TRACE(row.method + (row.chunked ? " chunked" : ""));
    const std::string path = "/v1/probe/truncated-" + row.method + (row.chunked ? "-chunked" : "");
    set_fault(fake(),
              {{"path", path}, {"action", "truncated"}, {"size", 4096}, {"chunked", row.chunked}});
    HttpConnection connection(daemon().socket());
    ASSERT_TRUE(connection.connected());
    HttpCall call = to_remote(fake(), row.method, path);
    // The client does not ask for the connection to be closed, so the close that follows is the
    // Daemon's way of marking the body as incomplete.
    call.keep_alive = true;
    ASSERT_TRUE(connection.send(format_request(call)));
    // The head went out before the body broke off; the body then ends with
    // the connection, short of its length or without its last chunk.
    auto head = connection.read_head(10s);
    ASSERT_TRUE(head);
    auto rest = connection.read_to_close(10s);
    ASSERT_TRUE(rest);
    if (row.chunked) {
      EXPECT_EQ(head->header("transfer-encoding"), "chunked");
      // A final empty chunk would tell the client that the body is complete, so it must not be
      // sent after a broken transfer.
      EXPECT_FALSE(rest->ends_with("0\r\n\r\n"));
    } else {
      ASSERT_TRUE(head->header("content-length"));
      EXPECT_LT(rest->size(), std::stoul(*head->header("content-length")));
    }
    // A broken body must not lead to a second request to the remote service.
    EXPECT_EQ(logged_target(fake(), path).size(), 1u);
  }
}

TEST_F(ProxyTest, ARequestBodyThatBreaksOffIsAnUnconfirmedWrite) {
  const std::string target = "/v1/probe/upload-cut";
  HttpConnection connection(daemon().socket());
  ASSERT_TRUE(connection.connected());
  // The length is given as a plain header and the call has no body, so the test can announce
  // 1000000 bytes and send only half of them.
  HttpCall call = to_remote(fake(), "POST", target, kToken, {{"content-length", "1000000"}});
  call.keep_alive = true;
  ASSERT_TRUE(connection.send(format_request(call) + std::string(500'000, 'x')));
  // Closes only the sending side: the Daemon sees the body end early, and the test can still read
  // the answer.
  connection.shutdown_sending();
  // The client is told that the write is unconfirmed, although the log shows that no such request
  // was completed at the remote service.
  expect_error(connection.read_answer(false, 10s), 502, "request_unconfirmed");
  // The connection cannot be used again after half a body, so it is closed in spite of the
  // keep-alive.
  EXPECT_TRUE(connection.closed_by_peer(10s));
  EXPECT_TRUE(logged_target(fake(), target).empty());
  // The Daemon serves on.
  auto next = daemon().call(to_remote(fake(), "GET", "/v1/topics"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(ProxyTest, ARedirectPassesBackUnfollowed) {
  // The redirect leads back to the same fake, so if the Daemon followed it, the second request
  // would show up in the log.
  const std::string elsewhere = fake().origin() + "/v1/probe/redirected";
  set_fault(fake(),
            {{"path", "/v1/probe/redirect"}, {"action", "redirect"}, {"location", elsewhere}});
  auto answer = daemon().call(to_remote(fake(), "GET", "/v1/probe/redirect"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(values(*answer, "location"), std::vector<std::string>{elsewhere});
  EXPECT_TRUE(logged_target(fake(), "/v1/probe/redirected").empty());
}

TEST_F(ProxyTest, ReadinessWithoutCredentialIsPassedUnchecked) {
  // The same fault turns a read with a credential into a 502, as
  // SuccessForAnotherActorIsNotPassedOn shows. Without a credential there is no actor to compare
  // with, so the answer comes through with the actor the remote service named.
  set_fault(fake(), {{"path", "/health/ready"}, {"action", "wrong_actor"}, {"actor", "agent"}});
  auto answer = daemon().call(to_remote(fake(), "GET", "/health/ready", ""));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->header("x-brackwen-actor"), "agent");
  EXPECT_EQ(answer->body, R"({"status":"ready"})");
  const auto requests = logged_target(fake(), "/health/ready");
  ASSERT_EQ(requests.size(), 1u);
  // The Daemon must not add a credential of its own to a request that came without one.
  for (const auto& [name, value] : logged_headers(requests[0])) EXPECT_NE(name, "authorization");
}

TEST_F(ProxyTest, UnauthorizedForgetsTheLiveProfile) {
  struct Row {
    const char* what;
    std::string token;
    std::string code;
    std::string cached_code;  // what a cached read answers afterwards
  };
  // Both rows are a 401 and differ only in the code. The code unauthorized makes the Daemon refuse
  // cached reads as well, while token_expired leaves it willing to look, and it merely finds
  // nothing stored.
  const std::vector<Row> rows = {
      {.what = "unauthorized",
       .token = kForgetToken,
       .code = "unauthorized",
       .cached_code = "unauthorized"},
      {.what = "another 401",
       .token = kExpiredToken,
       .code = "token_expired",
       .cached_code = "cache_miss"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The code is part of the path, so each row has its own fault.
    const std::string path = "/v1/probe/401-" + row.code;
    set_fault(fake(), {{"path", path}, {"action", "status"}, {"status", 401}, {"code", row.code}});
    expect_error(daemon().call(to_remote(fake(), "GET", path, row.token)), 401, row.code);

    // The x-brackwen-local-read header asks for the cached answer, which shows what the Daemon now
    // thinks of the profile. This has to come before the successful calls below, which could
    // change it.
    HttpCall cached =
        to_remote(fake(), "GET", "/v1/topics", row.token, {{"x-brackwen-local-read", "snapshot"}});
    auto answer = daemon().call(cached);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header("x-brackwen-error-code"), row.cached_code) << answer->status;
  }
  // A forgotten profile is not taken live again by a later success; the
  // other one is, and its realtime client asks for a ticket.
  for (const std::string& token : {kForgetToken, kExpiredToken}) {
    auto answer = daemon().call(to_remote(fake(), "GET", "/v1/topics", token));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  // Waiting for the ticket of the second user comes first. The forgotten user made its call
  // earlier, so a ticket request wrongly made for it has had time to appear before its absence is
  // checked.
  EXPECT_TRUE(wait_logged(fake(), ticket_request_of(kExpiredToken)));
  EXPECT_TRUE(logged(fake(), ticket_request_of(kForgetToken)).empty());
}

TEST_F(ProxyTest, LeaveOfARoomTheCacheCannotNameStillSucceeds) {
  // The remote service accepts the leave. That the cache refuses this identifier afterwards must
  // not turn the finished write into an error.
  auto answer =
      daemon().call(to_remote(fake(), "POST", "/v1/topics/" + kOddTopic + "/leave", kLeaveToken));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->header("x-brackwen-actor"), "human");
  EXPECT_EQ(json::parse(answer->body, nullptr, false).value("id", ""), kOddTopic) << answer->body;
  // The profile was reset, not denied: it is live and due at once.
  EXPECT_TRUE(wait_logged(fake(), ticket_request_of(kLeaveToken)));
}

// A Daemon of its own for each stop, with a fake that holds answers back.
// A request still running when the 3 s drain grace ends is cut off then;
// the shutdown itself ends by 8 s at the latest.
constexpr auto kAnsweredByTheGrace = 7000ms;

// Each test ends its Daemon, so unlike ProxyTest nothing is shared. The tests start requests,
// signal the Daemon while these are running, and then compare the answers, the time since the
// signal and the way the process exits.
class ProxyStopTest : public DaemonWithRemoteTest {
 protected:
  void SetUp() override {
    // A fatal failure in a called function ends only that function. The wrapper makes it end this
    // SetUp too, so no Daemon is started on a broken base.
    ASSERT_NO_FATAL_FAILURE(DaemonWithRemoteTest::SetUp());
    auto seeded = fake_.seed(seed_data());
    ASSERT_TRUE(seeded.ok()) << seeded.error().message;
    ASSERT_NO_FATAL_FAILURE(start_daemon());
  }

  // Sends each call on its own connection once the fake holds it back by
  // `delay`, waits until all have reached the fake, then sends SIGTERM.
  std::vector<std::unique_ptr<HttpConnection>> send_then_stop(const std::vector<HttpCall>& calls,
                                                              std::chrono::milliseconds delay) {
    // The connections come back in the order of the calls, so a test can pair them by index. Each
    // call needs its own, because its answer is still outstanding when the next one is sent.
    std::vector<std::unique_ptr<HttpConnection>> connections;
    for (const HttpCall& call : calls) {
      const std::string path = call.target;
      set_fault(fake_, {{"path", path}, {"delay_ms", delay.count()}, {"action", "none"}});
      connections.push_back(std::make_unique<HttpConnection>(daemon_->socket()));
      EXPECT_TRUE(connections.back()->send(format_request(call)));
      // Without this wait the signal could overtake a request, which would then meet a Daemon that
      // is already stopping instead of one with work in flight.
      EXPECT_TRUE(wait_logged(fake_, [&](const json& item) { return item["target"] == path; }));
    }
    // Taken before the signal, so the measured time cannot come out shorter than the grace that
    // the Daemon really gave.
    stopped_at_ = std::chrono::steady_clock::now();
    ::kill(daemon_->pid(), SIGTERM);
    return connections;
  }

  std::chrono::milliseconds since_stop() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 stopped_at_);
  }

  std::chrono::steady_clock::time_point stopped_at_;
};

TEST_F(ProxyStopTest, RequestsStillRunningAfterTheGraceAreAnsweredStopping) {
  const std::vector<HttpCall> calls = {
      to_remote(fake_, "GET", "/v1/topics/" + kTopic),
      to_remote(fake_, "POST", "/v1/topics/" + kTopic + "/messages", kToken,
                {{"content-type", "application/json"}}, R"({"text":"slow"})"),
  };
  // Thirty seconds is far longer than the grace, so neither request can finish by itself.
  auto connections = send_then_stop(calls, 30000ms);
  // In the order of the calls. The read can be sent again, so it only learns that the Daemon is
  // stopping; the write has reached the remote service and may have taken effect.
  const std::vector<std::string> codes = {"daemon_stopping", "request_unconfirmed"};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].method);
    auto answer = connections[i]->read_answer(false, 10s);
    // Read as soon as the answer is there, before the checks add time of their own.
    const auto elapsed = since_stop();
    expect_error(answer, 503, codes[i]);
    EXPECT_EQ(answer->header("x-brackwen-actor"), "anonymous");
    // Answered when the grace ends, not when the remote answer would come:
    // the floor is the grace itself, the ceiling stays short of the 8 s
    // shutdown deadline and far short of the remote's 30 s, and leaves a
    // loaded machine seconds to deliver the answer.
    EXPECT_GE(elapsed, 2900ms);
    EXPECT_LT(elapsed, kAnsweredByTheGrace);
  }
  auto stopped = daemon_->stop(SIGTERM);
  // Cutting off requests counts as an unclean stop, which shows in the exit code and in the
  // message.
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_EQ(stopped.err, "Error: \"Daemon shutdown did not drain safely\"\n");
}

TEST_F(ProxyStopTest, ARequestFinishingWithinTheGraceGetsItsAnswer) {
  // One second lies well within the grace of three, so the Daemon has to wait for the remote
  // answer and pass it on unchanged.
  auto connections = send_then_stop({to_remote(fake_, "GET", "/v1/topics/" + kTopic)}, 1000ms);
  auto answer = connections[0]->read_answer(false, 10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->header("x-brackwen-actor"), "human");
  EXPECT_EQ(json::parse(answer->body, nullptr, false).value("id", ""), kTopic) << answer->body;
  auto stopped = daemon_->stop(SIGTERM);
  // Everything was answered in time, so the stop is a clean one: exit code 0 and nothing on
  // stderr.
  EXPECT_EQ(stopped.exit_code, 0);
  EXPECT_EQ(stopped.err, "");
}

TEST_F(ProxyStopTest, AnAnswerStillStreamingAfterTheGraceIsCutOff) {
  const std::string path = "/v1/probe/streaming";
  constexpr std::size_t kSize = 200'000;
  // The second half is held back for 20 s, long past both the grace and the shutdown deadline.
  set_fault(fake_, {{"path", path}, {"action", "stalled"}, {"size", kSize}, {"stall_ms", 20000}});
  HttpConnection connection(daemon_->socket());
  ASSERT_TRUE(connection.send(format_request(to_remote(fake_, "GET", path))));
  auto head = connection.read_head(10s);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // Ensures that the body is under way when the signal comes. The head has already gone out, so
  // the Daemon can no longer answer with an error status.
  ASSERT_TRUE(connection.wait_for_bytes(kSize / 2, 10s));
  // This test needs a stalled body rather than a delayed answer, so it does the work of
  // send_then_stop itself and has to set the time that since_stop counts from.
  stopped_at_ = std::chrono::steady_clock::now();
  ::kill(daemon_->pid(), SIGTERM);
  // The body may run on through the grace, then the connection ends short
  // of it rather than holding the shutdown up.
  auto rest = connection.read_to_close(10s);
  ASSERT_TRUE(rest);
  // Short of the announced length, which is how the client can tell a cut-off body from a complete
  // one.
  EXPECT_LT(rest->size(), kSize);
  EXPECT_GE(since_stop(), 2900ms);
  EXPECT_LT(since_stop(), kAnsweredByTheGrace);
  auto stopped = daemon_->stop(SIGTERM);
  // A stream that had to be cut off makes the stop as unclean as an unanswered request does.
  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_EQ(stopped.err, "Error: \"Daemon shutdown did not drain safely\"\n");
}

}  // namespace proxy_test
}  // namespace brackwen::testing
