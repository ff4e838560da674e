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
  const auto with = [&](std::string name, std::string value) {
    net::HttpHeaders headers = host;
    headers.emplace_back(std::move(name), std::move(value));
    return headers;
  };
  std::string upper_secret = models;
  for (char& c : upper_secret) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    net::HttpHeaders headers;
    std::optional<RelayRoute> expected;
  };
  const Case cases[] = {
      {"models", "GET", models, host, RelayRoute::kModels},
      {"chat", "POST", chat, host, RelayRoute::kChat},
      {"another header is fine", "GET", models, with("accept", "*/*"), RelayRoute::kModels},
      {"a second Host after the right one", "GET", models, with("host", "localhost"),
       RelayRoute::kModels},
      {"HEAD models", "HEAD", models, host, std::nullopt},
      {"POST models", "POST", models, host, std::nullopt},
      {"GET chat", "GET", chat, host, std::nullopt},
      {"PUT chat", "PUT", chat, host, std::nullopt},
      {"another path", "GET", "/v1/models", host, std::nullopt},
      {"trailing slash", "GET", models + "/", host, std::nullopt},
      {"secret in upper case", "GET", upper_secret, host, std::nullopt},
      {"percent-encoded", "GET", "/%30123456789abcdef0123456789abcdef/v1/models", host,
       std::nullopt},
      {"a query", "GET", models + "?a=1", host, std::nullopt},
      {"a bare question mark", "GET", models + "?", host, std::nullopt},
      {"absolute form", "GET", "http://127.0.0.1:40123" + models, host, std::nullopt},
      {"no Host", "GET", models, {}, std::nullopt},
      {"Host localhost", "GET", models, {{"host", "localhost:40123"}}, std::nullopt},
      {"Host without port", "GET", models, {{"host", "127.0.0.1"}}, std::nullopt},
      {"Host with a dot", "GET", models, {{"host", "127.0.0.1:40123."}}, std::nullopt},
      {"empty authorization", "POST", chat, with("authorization", ""), std::nullopt},
      {"proxy-authorization", "POST", chat, with("proxy-authorization", "Basic x"), std::nullopt},
      {"api-key", "POST", chat, with("api-key", "k"), std::nullopt},
      {"cookie", "GET", models, with("cookie", "a=b"), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guard_relay_head(routes, c.method, c.target, c.headers), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace brackwen::worker::harness
