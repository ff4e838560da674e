/*
 * Checks how the relay's paths and authority are built from a secret and an endpoint, and which
 * request heads the guard admits. The tests pass plain values and start no server. The first pins
 * the built strings to literals; the second takes its good targets from the same builder and feeds
 * a table of heads to the guard, so a change to the path layout shows up in the first even where
 * builder and guard still agree.
 */
#include "worker/harness/model_relay.h"

#include <gtest/gtest.h>

namespace brackwen::worker::harness {
namespace {

constexpr char kSecret[] = "0123456789abcdef0123456789abcdef";

TEST(RelayRoutes, PathsAndAuthorityOfTheTurn) {
  const RelayRoutes routes = relay_routes(kSecret, {ipc::kLoopbackAddress, 40123});
  EXPECT_EQ(routes.chat_path, "/0123456789abcdef0123456789abcdef/v1/chat/completions");
  EXPECT_EQ(routes.models_path, "/0123456789abcdef0123456789abcdef/v1/models");
  EXPECT_EQ(routes.authority, "127.0.0.1:40123");
}

TEST(GuardRelayHead, TakesOnlyTheTwoRoutesWithTheExactHostAndNoCredential) {
  const RelayRoutes routes = relay_routes(kSecret, {ipc::kLoopbackAddress, 40123});
  const std::string models = routes.models_path;
  const std::string chat = routes.chat_path;
  const net::HttpHeaders host = {{"host", "127.0.0.1:40123"}};
  // Appends after the good Host, so that one stays first in the list. The row with a second Host
  // relies on this order: the guard compares the first Host and lets the later "localhost"
  // through.
  const auto with = [&](std::string name, std::string value) {
    net::HttpHeaders headers = host;
    headers.emplace_back(std::move(name), std::move(value));
    return headers;
  };
  // The whole path changes case, "/v1/models" to "/V1/MODELS" as well as the secret's letters.
  // Digits and slashes stay, so the target keeps its length and differs in case alone.
  std::string upper_secret = models;
  // std::toupper is undefined for negative values other than EOF, so the char goes through
  // unsigned char first.
  for (char& c : upper_secret) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    net::HttpHeaders headers;
    std::optional<RelayRoute> expected;
  };
  // Each refused row departs in one point from a row that passes, so a failure points at one
  // check. Method and path count as a pair: GET and the chat path are both fine elsewhere, yet
  // refused together. Targets are compared undecoded: "%30" stands for "0", so that row would
  // equal the models path once decoded and must still be refused. The empty authorization value
  // shows that the header's presence is enough.
  const Case cases[] = {
      {.name = "models",
       .method = "GET",
       .target = models,
       .headers = host,
       .expected = RelayRoute::kModels},
      {.name = "chat",
       .method = "POST",
       .target = chat,
       .headers = host,
       .expected = RelayRoute::kChat},
      {.name = "another header is fine",
       .method = "GET",
       .target = models,
       .headers = with("accept", "*/*"),
       .expected = RelayRoute::kModels},
      {.name = "a second Host after the right one",
       .method = "GET",
       .target = models,
       .headers = with("host", "localhost"),
       .expected = RelayRoute::kModels},
      {.name = "HEAD models",
       .method = "HEAD",
       .target = models,
       .headers = host,
       .expected = std::nullopt},
      {.name = "POST models",
       .method = "POST",
       .target = models,
       .headers = host,
       .expected = std::nullopt},
      {.name = "GET chat",
       .method = "GET",
       .target = chat,
       .headers = host,
       .expected = std::nullopt},
      {.name = "PUT chat",
       .method = "PUT",
       .target = chat,
       .headers = host,
       .expected = std::nullopt},
      {.name = "another path",
       .method = "GET",
       .target = "/v1/models",
       .headers = host,
       .expected = std::nullopt},
      {.name = "trailing slash",
       .method = "GET",
       .target = models + "/",
       .headers = host,
       .expected = std::nullopt},
      {.name = "secret in upper case",
       .method = "GET",
       .target = upper_secret,
       .headers = host,
       .expected = std::nullopt},
      {.name = "percent-encoded",
       .method = "GET",
       .target = "/%30123456789abcdef0123456789abcdef/v1/models",
       .headers = host,
       .expected = std::nullopt},
      {.name = "a query",
       .method = "GET",
       .target = models + "?a=1",
       .headers = host,
       .expected = std::nullopt},
      {.name = "a bare question mark",
       .method = "GET",
       .target = models + "?",
       .headers = host,
       .expected = std::nullopt},
      {.name = "absolute form",
       .method = "GET",
       .target = "http://127.0.0.1:40123" + models,
       .headers = host,
       .expected = std::nullopt},
      {.name = "no Host",
       .method = "GET",
       .target = models,
       .headers = {},
       .expected = std::nullopt},
      {.name = "Host localhost",
       .method = "GET",
       .target = models,
       .headers = {{"host", "localhost:40123"}},
       .expected = std::nullopt},
      {.name = "Host without port",
       .method = "GET",
       .target = models,
       .headers = {{"host", "127.0.0.1"}},
       .expected = std::nullopt},
      {.name = "Host with a dot",
       .method = "GET",
       .target = models,
       .headers = {{"host", "127.0.0.1:40123."}},
       .expected = std::nullopt},
      {.name = "empty authorization",
       .method = "POST",
       .target = chat,
       .headers = with("authorization", ""),
       .expected = std::nullopt},
      {.name = "proxy-authorization",
       .method = "POST",
       .target = chat,
       .headers = with("proxy-authorization", "Basic x"),
       .expected = std::nullopt},
      {.name = "api-key",
       .method = "POST",
       .target = chat,
       .headers = with("api-key", "k"),
       .expected = std::nullopt},
      {.name = "cookie",
       .method = "GET",
       .target = models,
       .headers = with("cookie", "a=b"),
       .expected = std::nullopt},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
  // failed.
  for (const Case& c : cases) {
    EXPECT_EQ(guard_relay_head(routes, c.method, c.target, c.headers), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace brackwen::worker::harness
