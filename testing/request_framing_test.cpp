// How the two servers of the shared HTTP/1.1 server loop, the Daemon's local
// server and the worker's loopback model relay, frame a request's body, seen
// from a client's socket: which answers come back before the connection
// closes, with a second request sent right behind on the same connection,
// and (on the local server, which passes the request on) what reached the
// remote service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "build_config.h"
#include "local-ipc/local_api.h"
#include "local-ipc/platform/loopback_listener.h"
#include "local-ipc/platform/unique_fd.h"
#include "testing/cache_seed.h"
#include "testing/daemon_process.h"
#include "testing/fake_remote/fake_remote_client.h"
#include "testing/raw_exchange.h"
#include "testing/temp_dir.h"
#include "worker/harness/model_relay.h"
#include "worker/harness/relay_server.h"

namespace brackwen::testing {
namespace request_framing_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

const std::string kUser = hex_id("usr_", 1);
const std::string kToken = std::string(build::kHumanTokenPrefix) + "framingHuman";
// A path the fake remote service does not know: its 404 is the answer the
// local server's route passes back.
constexpr std::string_view kProbePath = "/v1/probe/framing-";

std::string to_lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One answer as sent, and its status with the error code the Daemon names
// ("404 not_found", "200").
struct Answer {
  std::string raw;
  std::string summary;
};

// Splits what a server sent into its answers, each framed by its
// "content-length" (the answer to HEAD, the first one when `first_is_head`,
// has no body); an answer without a length runs to the close.
std::vector<Answer> split_answers(std::string_view raw, bool first_is_head) {
  std::vector<Answer> answers;
  while (!raw.empty()) {
    const std::size_t head_end = raw.find("\r\n\r\n");
    if (head_end == std::string_view::npos || head_end < 12) {
      answers.push_back({std::string(raw), "unfinished"});
      break;
    }
    const std::string head = to_lower(std::string(raw.substr(0, head_end + 2)));
    const auto field = [&](std::string_view name) -> std::optional<std::string> {
      const std::string key = "\r\n" + std::string(name) + ": ";
      const std::size_t at = head.find(key);
      if (at == std::string::npos) return std::nullopt;
      const std::size_t from = at + key.size();
      return head.substr(from, head.find("\r\n", from) - from);
    };
    std::size_t length = raw.size() - head_end - 4;
    if (answers.empty() && first_is_head) {
      length = 0;
    } else if (auto declared = field("content-length")) {
      length = std::min<std::size_t>(length, std::stoull(*declared));
    }
    Answer answer{std::string(raw.substr(0, head_end + 4 + length)), head.substr(9, 3)};
    if (auto code = field(ipc::kErrorCodeHeader)) answer.summary += " " + *code;
    raw.remove_prefix(answer.raw.size());
    answers.push_back(std::move(answer));
  }
  return answers;
}

// A body of `size` bytes in chunks of at most 1 MiB, with its last chunk.
std::string chunked_body(std::uint64_t size) {
  constexpr std::uint64_t kPiece = 1 << 20;
  std::string out;
  out.reserve(static_cast<std::size_t>(size + size / kPiece * 16 + 32));
  char line[32];
  for (std::uint64_t left = size; left > 0;) {
    const std::uint64_t piece = std::min(left, kPiece);
    std::snprintf(line, sizeof(line), "%llx\r\n", static_cast<unsigned long long>(piece));
    out += line;
    out.append(static_cast<std::size_t>(piece), 'x');
    out += "\r\n";
    left -= piece;
  }
  return out + "0\r\n\r\n";
}

const std::string kChunkedHello = "5\r\nhello\r\n0\r\n\r\n";

// How a row's body goes past its server's limit: a length one above it, or
// a chunked body one byte longer.
enum class Over { kNo, kDeclared, kChunked };

// One server's answers to a row: the summary of each answer until the
// connection closed (the row's, then the one to the request behind it),
// and what the remote service received behind the local server ("length 5:
// hello", "chunked: hello"; none: nothing).
struct Expected {
  std::vector<std::string> answers;
  std::optional<std::string> forwarded = std::nullopt;
};

// A request whose body cannot be framed gets the answer each server gives
// any request it refuses, and the connection closes after it.
const Expected kLocalFault{{"400 invalid_request"}};
const Expected kRelayFault{{"400"}};
// The route's answer on each server, then the second request's: the
// remote's 404 passed back, and the relay's refusal of a chat request that
// is no chat.
const std::vector<std::string> kLocalServed = {"404 not_found", "200"};
const Expected kRelayServed{{"403", "200"}};

struct Row {
  const char* name;
  // The local server gets this method on a proxied path; the relay always
  // gets a chat request (POST), and has no row where the method is another.
  std::string method;
  std::string framing;  // the framing lines of the head
  std::string body;     // the bytes after the head
  Over over;
  std::optional<Expected> local;
  std::optional<Expected> relay;
};

std::vector<Row> framing_table() {
  const std::string length = "content-length: 5\r\n";
  const std::string chunked = "transfer-encoding: chunked\r\n";
  const auto coding = [](std::string codings) {
    return "transfer-encoding: " + std::move(codings) + "\r\n";
  };
  return {
      {"content-length", "PUT", length, "hello", Over::kNo,
       Expected{kLocalServed, "length 5: hello"}, kRelayServed},
      // A chunked write body is collected and sent on with its length.
      {"chunked", "PUT", chunked, kChunkedHello, Over::kNo,
       Expected{kLocalServed, "length 5: hello"}, kRelayServed},
      {"chunked as the last of two codings", "PUT", coding("gzip, chunked"), kChunkedHello,
       Over::kNo, Expected{kLocalServed, "length 5: hello"}, kRelayServed},
      // GET and HEAD pass theirs on as it comes.
      {"chunked GET", "GET", chunked, kChunkedHello, Over::kNo,
       Expected{kLocalServed, "chunked: hello"}, std::nullopt},
      {"chunked HEAD", "HEAD", chunked, kChunkedHello, Over::kNo,
       Expected{kLocalServed, "chunked: hello"}, std::nullopt},
      {"content-length over the limit", "PUT", "", "", Over::kDeclared,
       Expected{{"413 body_too_large"}}, Expected{{"400"}}},
      // Past the limit the route's own answer stands: the proxy's 413 for a
      // write it collects, the failed send of a read it passes on, and the
      // relay's 400.
      {"chunked over the limit", "PUT", "", "", Over::kChunked, Expected{{"413 body_too_large"}},
       Expected{{"400"}}},
      {"chunked GET over the limit", "GET", "", "", Over::kChunked, Expected{{"502 network_error"}},
       std::nullopt},
      // A coding the server cannot end the body by: nothing after the head
      // is a request, whether the client sent a body or not.
      {"gzip", "PUT", coding("gzip"), "", Over::kNo, kLocalFault, kRelayFault},
      {"identity", "PUT", coding("identity"), "", Over::kNo, kLocalFault, kRelayFault},
      {"an unknown coding", "PUT", coding("x"), "hello", Over::kNo, kLocalFault, kRelayFault},
      {"chunked before another coding", "PUT", coding("chunked, gzip"), kChunkedHello, Over::kNo,
       kLocalFault, kRelayFault},
      {"chunked twice", "PUT", coding("chunked, chunked"), kChunkedHello, Over::kNo, kLocalFault,
       kRelayFault},
      {"chunked, then another coding on its own line", "PUT", chunked + coding("gzip"),
       kChunkedHello, Over::kNo, kLocalFault, kRelayFault},
      // Both headers.
      {"content-length, then chunked", "PUT", length + chunked, kChunkedHello, Over::kNo,
       kLocalFault, kRelayFault},
      {"chunked, then content-length", "PUT", chunked + length, kChunkedHello, Over::kNo,
       kLocalFault, kRelayFault},
      {"a coding, then content-length", "PUT", coding("gzip") + length, "hello", Over::kNo,
       kLocalFault, kRelayFault},
      {"a coding beside a length that is no number", "PUT",
       coding("gzip") + "content-length: five\r\n", "hello", Over::kNo, kLocalFault, kRelayFault},
      // A length alone that is not one is a head that is not HTTP: the
      // connection closes without an answer.
      {"content-length that is no number", "PUT", "content-length: five\r\n", "hello", Over::kNo,
       Expected{{}}, Expected{{}}},
      {"two different lengths", "PUT", length + "content-length: 6\r\n", "hello!", Over::kNo,
       Expected{{}}, Expected{{}}},
  };
}

// A server under test: a fresh connection to it, and the requests it gets.
class Server {
 public:
  virtual ~Server() = default;
  virtual ipc::UniqueFd connect() const = 0;
  virtual std::uint64_t body_limit() const = 0;
  // The head of the row's request up to its framing lines, and the request
  // sent behind it, which closes the connection after its answer.
  virtual std::string head(const Row& row, std::string_view target) const = 0;
  virtual std::string second_request() const = 0;
  // The answer of any request the server refuses as unfit.
  virtual std::string refusal() const = 0;
  virtual std::optional<std::string> forwarded(const std::string& target) const = 0;
};

void check_table(const Server& server, std::optional<Expected> Row::*expected_of) {
  const std::vector<Row> rows = framing_table();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const std::optional<Expected>& expected = row.*expected_of;
    if (!expected) continue;
    SCOPED_TRACE(row.name);
    const std::string target = std::string(kProbePath) + std::to_string(i);
    std::string framing = row.framing;
    std::string body = row.body;
    if (row.over == Over::kDeclared) {
      framing = "content-length: " + std::to_string(server.body_limit() + 1) + "\r\n";
    } else if (row.over == Over::kChunked) {
      framing = "transfer-encoding: chunked\r\n";
      body = chunked_body(server.body_limit() + 1);
    }
    const std::string raw =
        exchange_until_closed(server.connect(), server.head(row, target) + framing + "\r\n" + body +
                                                    server.second_request());
    const std::vector<Answer> answers = split_answers(raw, row.method == "HEAD");
    std::vector<std::string> seen;
    for (const Answer& answer : answers) seen.push_back(answer.summary);
    EXPECT_EQ(seen, expected->answers) << raw.substr(0, 4096);
    // A refusal that closes the connection is the server's plain one, byte
    // for byte, whatever refused.
    if (expected->answers == kLocalFault.answers || expected->answers == kRelayFault.answers) {
      EXPECT_EQ(answers.empty() ? "" : answers[0].raw, server.refusal());
    }
    EXPECT_EQ(server.forwarded(target), expected->forwarded);
  }
}

// The Daemon, passing the rows' requests to the fake remote service.
class LocalServer final : public Server {
 public:
  LocalServer() {
    fs::create_directory(root_.path() / "config");
    daemon_ = std::make_unique<DaemonProcess>(
        root_.path() / "runtime", std::vector<std::pair<std::string, std::string>>{
                                      {"BRACKWEN_CONFIG_DIR", (root_.path() / "config").string()}});
  }

  bool started() const { return fake_.started() && daemon_->started(); }
  std::string stderr_so_far() const { return daemon_->stderr_so_far(); }
  const fake_remote::FakeRemote& fake() const { return fake_; }

  ipc::UniqueFd connect() const override {
    ipc::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = daemon_->socket().string();
    std::memcpy(address.sun_path, path.c_str(),
                std::min(path.size() + 1, sizeof(address.sun_path)));
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
  }
  std::uint64_t body_limit() const override { return ipc::kRequestBodyLimit; }
  std::string head(const Row& row, std::string_view target) const override {
    return row.method + " " + std::string(target) + " HTTP/1.1\r\nhost: " + build::kLocalHost +
           "\r\nx-brackwen-api-base: " + fake_.origin() + "\r\nauthorization: Bearer " + kToken +
           "\r\n";
  }
  std::string second_request() const override {
    return std::string("GET /local/v1/info HTTP/1.1\r\nhost: ") + build::kLocalHost +
           "\r\nconnection: close\r\n\r\n";
  }
  // Refused for its host, on a connection the client closes.
  std::string refusal() const override {
    return exchange_until_closed(connect(),
                                 "GET /local/v1/info HTTP/1.1\r\nhost: elsewhere\r\n"
                                 "connection: close\r\n\r\n");
  }
  std::optional<std::string> forwarded(const std::string& target) const override {
    auto log = fake_.request_log();
    EXPECT_TRUE(log.ok());
    if (!log.ok()) return std::nullopt;
    for (const auto& item : (*log)["items"]) {
      if (item["target"] != target) continue;
      std::string framing = "none";
      for (const auto& pair : item["headers"]) {
        const std::string name = to_lower(pair[0].get<std::string>());
        if (name == "content-length") framing = "length " + pair[1].get<std::string>();
        if (name == "transfer-encoding") framing = pair[1].get<std::string>();
      }
      return framing + ": " + item["body"].get<std::string>();
    }
    return std::nullopt;
  }

 private:
  TempDir root_;
  fake_remote::FakeRemote fake_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// A turn's relay served in this process, whose owner check lets this
// process through; its provider is never reached.
class Relay final : public Server {
 public:
  Relay() {
    auto listener = ipc::bind_loopback_listener();
    if (!listener.ok()) return;
    port_ = listener->address.port;
    routes_ = worker::harness::relay_routes(kSecret, listener->address);
    worker::harness::RelayConfig config;
    config.request.key = "provider-key";
    config.request.endpoint = "https://127.0.0.1:1/v1/chat/completions";
    config.request.model = "m";
    config.path_secret = kSecret;
    config.progress = std::make_shared<worker::harness::RelayProgress>();
    config.prompts = std::make_shared<const worker::harness::PromptEntries>();
    config.address = listener->address;
    config.owner_check = [](ipc::ProcessId, ipc::Ipv4Endpoint, ipc::Ipv4Endpoint) { return true; };
    auto handler = worker::harness::start_model_relay(io_.get_executor(), std::move(config));
    if (!handler.ok()) return;
    server_ = std::make_unique<worker::harness::RelayServer>(
        io_.get_executor(), std::move(listener->fd), std::move(*handler));
    asio::co_spawn(io_, server_->run(), [](std::exception_ptr) {});
    loop_ = std::thread([this] { io_.run(); });
  }
  ~Relay() override {
    if (server_) server_->stop();
    work_.reset();
    if (loop_.joinable()) loop_.join();
  }

  bool started() const { return server_ != nullptr; }

  ipc::UniqueFd connect() const override {
    ipc::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ipc::kLoopbackAddress);
    address.sin_port = htons(port_);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    return fd;
  }
  std::uint64_t body_limit() const override { return worker::harness::kMaxChatRequest; }
  std::string head(const Row&, std::string_view) const override {
    return "POST " + routes_.chat_path + " HTTP/1.1\r\nHost: " + routes_.authority +
           "\r\ncontent-type: application/json\r\n";
  }
  std::string second_request() const override {
    return "GET " + routes_.models_path + " HTTP/1.1\r\nHost: " + routes_.authority +
           "\r\nConnection: close\r\n\r\n";
  }
  // Every refusal of the relay is a bare status.
  std::string refusal() const override {
    return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }
  std::optional<std::string> forwarded(const std::string&) const override { return std::nullopt; }

 private:
  static constexpr char kSecret[] = "00112233445566778899aabbccddeeff";
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread loop_;
  std::uint16_t port_ = 0;
  worker::harness::RelayRoutes routes_;
  std::unique_ptr<worker::harness::RelayServer> server_;
};

TEST(RequestFraming, LocalServer) {
  LocalServer server;
  ASSERT_TRUE(server.started()) << server.stderr_so_far();
  auto seeded = server.fake().seed(
      json{{"users", json::array({{{"id", kUser}}})},
           {"tokens", json::array({{{"token", kToken}, {"principal", kUser}}})}});
  ASSERT_TRUE(seeded.ok()) << seeded.error().message;
  check_table(server, &Row::local);
}

TEST(RequestFraming, Relay) {
  Relay server;
  ASSERT_TRUE(server.started());
  check_table(server, &Row::relay);
}

}  // namespace request_framing_test
}  // namespace brackwen::testing
