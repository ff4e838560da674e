// What a client of the local API sees at each route's body limit and one
// byte over it: the answers byte for byte, and whether the connection serves
// the request sent right behind (a body read whole leaves it open; a body
// refused unread closes it after the answer).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "local-ipc/local_api.h"
#include "local-ipc/platform/unique_fd.h"
#include "testing/cache_seed.h"
#include "testing/daemon_process.h"
#include "testing/raw_exchange.h"
#include "testing/saved_session.h"
#include "testing/token_fixtures.h"

namespace brackwen::testing {
namespace route_body_limits_test {

namespace fs = std::filesystem;

// The JSON bodies the Agents, managed-Agents and model routes read whole.
constexpr std::uint64_t kJsonLimit = 16384;

const std::string kToken = ipc::fixtures::human_token("bodyLimitsHuman");

enum class Framing { kLength, kChunked, kLengthOnly };

// A body of `size` blanks as `framing` sends it; kLengthOnly declares it and
// sends none of it.
std::string framed_body(std::uint64_t size, Framing framing) {
  const std::string blanks(static_cast<std::size_t>(size), ' ');
  switch (framing) {
    case Framing::kLength:
      return "content-length: " + std::to_string(size) + "\r\n\r\n" + blanks;
    case Framing::kChunked: {
      std::ostringstream chunk;
      chunk << "transfer-encoding: chunked\r\n\r\n"
            << std::hex << size << "\r\n"
            << blanks << "\r\n0\r\n\r\n";
      return chunk.str();
    }
    case Framing::kLengthOnly:
      return "content-length: " + std::to_string(size) + "\r\n\r\n";
  }
  return {};
}

// Connects to the Daemon's socket and gives back all it answered to `bytes`
// until it closed the connection.
std::string send_and_read(const fs::path& socket, const std::string& bytes) {
  ipc::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof(address.sun_path)));
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  return testing::exchange_until_closed(std::move(fd), bytes);
}

// Most codes have no message of their own.
constexpr char kDefaultMessage[] = "The local Daemon could not complete this request.";

// An error answer of the Daemon as it is sent; `closes`: the connection
// ends after it.
std::string error_answer(int status, const std::string& reason, const std::string& code,
                         const std::string& message, bool closes) {
  const std::string body = R"({"error":{"code":")" + code + R"(","message":")" + message + R"("}})";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\ncontent-type: application/json\r\nx-brackwen-error-code: " + code +
         "\r\nx-brackwen-actor: anonymous\r\nx-brackwen-daemon-protocol: " +
         std::string(ipc::kDaemonProtocol) +
         "\r\ncache-control: no-store\r\nContent-Length: " + std::to_string(body.size()) +
         (closes ? "\r\nConnection: close" : "") + "\r\n\r\n" + body;
}

struct Row {
  std::string name;
  std::string method;
  std::string target;
  std::uint64_t size;
  Framing framing;
  std::string answer;  // the row's answer, as sent
  bool served_behind;  // the request behind it is answered too
};

class RouteBodyLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(config().c_str(), 0700), 0);
    // The catalog reads the Human's saved session before its body.
    ASSERT_TRUE(save_live_session(config(), refusing_.origin(), kToken));
    daemon_ = std::make_unique<DaemonProcess>(
        dir_.path() / "state",
        std::vector<std::pair<std::string, std::string>>{
            {"BRACKWEN_API_URL", refusing_.origin()}, {"BRACKWEN_CONFIG_DIR", config().string()}});
    ASSERT_TRUE(daemon_->started()) << daemon_->stderr_so_far();
  }

  fs::path config() const { return dir_.path() / "config"; }

  std::string head(const Row& row) const {
    return row.method + " " + row.target + " HTTP/1.1\r\nhost: " + build::kLocalHost +
           "\r\nx-brackwen-api-base: " + refusing_.origin() + "\r\nauthorization: Bearer " +
           kToken + "\r\nx-brackwen-expect-actor: human\r\ncontent-type: application/json\r\n";
  }

  TempDir dir_;
  RefusingPort refusing_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(RouteBodyLimits, AtTheLimitAndOneByteOver) {
  // Behind each row's request, one with a fixed refusal that ends the
  // connection.
  const std::string behind =
      "GET /local/v1/info HTTP/1.1\r\nhost: elsewhere\r\nconnection: close\r\n\r\n";
  const std::string behind_answer =
      error_answer(400, "Bad Request", "invalid_request", kDefaultMessage, true);

  const std::string json_read =
      error_answer(400, "Bad Request", "invalid_json", kDefaultMessage, false);
  const std::string too_large =
      error_answer(413, "Payload Too Large", "body_too_large", kDefaultMessage, true);
  const std::string unread =
      error_answer(400, "Bad Request", "invalid_request", kDefaultMessage, true);
  const std::uint64_t server_over = ipc::kRequestBodyLimit + 1;

  std::vector<Row> rows;
  const struct {
    std::string name;
    std::string method;
    std::string target;
    // A body past the server's own limit is answered as the route's
    // refusal for its size, or, where the route leaves that to the
    // dispatcher, as a request the server did not read.
    std::string past_server;
  } json_routes[] = {
      {"agent settings", "PUT", "/local/v1/agents/" + hex_id("agtc_", 0x51), unread},
      {"managed action", "POST", "/local/v1/managed-agents/pause", unread},
      {"model settings", "PUT", "/local/v1/model", too_large},
      {"model catalog", "POST", "/local/v1/model/catalog", too_large},
  };
  for (const auto& r : json_routes) {
    rows.push_back({r.name + " at the limit", r.method, r.target, kJsonLimit, Framing::kLength,
                    json_read, true});
    rows.push_back({r.name + " over the limit", r.method, r.target, kJsonLimit + 1,
                    Framing::kLength, too_large, false});
    rows.push_back({r.name + " chunked at the limit", r.method, r.target, kJsonLimit,
                    Framing::kChunked, json_read, true});
    rows.push_back({r.name + " chunked over the limit", r.method, r.target, kJsonLimit + 1,
                    Framing::kChunked, too_large, false});
    rows.push_back({r.name + " past the server's limit", r.method, r.target, server_over,
                    Framing::kLengthOnly, r.past_server, false});
  }
  // The remote service's routes: a body at the limit goes on (here to a
  // port that refuses it), one byte more is refused before anything is sent.
  const struct {
    std::string name;
    std::string method;
    std::string target;
    std::string refused_remote;
  } passed_on[] = {
      {"a write passed on", "PUT", "/v1/topics",
       error_answer(502, "Bad Gateway", "request_unconfirmed",
                    "The API write could not be confirmed. Check its result before retrying.",
                    true)},
      {"the readiness check", "GET", "/health/ready",
       error_answer(502, "Bad Gateway", "network_error",
                    "Could not reach the API through the local Daemon.", true)},
  };
  for (const auto& r : passed_on) {
    rows.push_back({r.name + " at the limit", r.method, r.target, ipc::kRequestBodyLimit,
                    Framing::kLengthOnly, r.refused_remote, false});
    rows.push_back({r.name + " over the limit", r.method, r.target, ipc::kRequestBodyLimit + 1,
                    Framing::kLengthOnly, too_large, false});
  }

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string raw =
        send_and_read(daemon_->socket(), head(row) + framed_body(row.size, row.framing) + behind);
    EXPECT_EQ(raw, row.answer + (row.served_behind ? behind_answer : ""));
  }
}

}  // namespace route_body_limits_test
}  // namespace brackwen::testing
