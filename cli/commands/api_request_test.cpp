#include "cli/commands/api_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace brackwen::cli {
namespace {

constexpr const char* kPath =
    "Use a relative, canonical /v1/ path with unescaped identifiers and no fragment.";
constexpr const char* kQuery =
    "Use a valid query string and select the representation with --json or --prompt, not "
    "format.";
constexpr const char* kRefused =
    "This credential, provider, or binary attachment endpoint is not supported by api request.";
constexpr const char* kMethod = "METHOD must be GET, POST, PUT, PATCH, or DELETE.";

TEST(ApiRequest, MethodsPathsAndRefusedEndpoints) {
  struct Case {
    const char* method;
    const char* path;
    bool prompt;
    // The plan's target, or the refusal's message.
    std::string expect;
  };
  const Case cases[] = {
      {"patch", "/v1/topics/x", false, "PATCH /v1/topics/x"},
      {"Delete", "/v1/topics/x", false, "DELETE /v1/topics/x"},
      {"HEAD", "/v1/topics", false, kMethod},
      {"OPTIONS", "/v1/topics", false, kMethod},
      {" GET", "/v1/topics", false, kMethod},
      {"GET", "/v1/topics?", false, "GET /v1/topics"},
      {"GET", "/v1/topics?limit=5", false, "GET /v1/topics?limit=5"},
      {"GET", "/v1/topics/", false, kPath},
      {"GET", "/v1//topics", false, kPath},
      {"GET", "/v1/topics/../x", false, kPath},
      {"GET", "/V1/topics", false, kPath},
      {"GET", "v1/topics", false, kPath},
      {"GET", "/v1/", false, kPath},
      {"GET", "/v1/topics#x", false, kPath},
      {"GET", "/v1/top%69cs", false, kPath},
      {"GET", "/v1/topics?q=a b", false, kPath},
      {"GET", "/v1/topics?format=prompt", false, kQuery},
      {"GET", "/v1/topics?%66ormat=x", false, kQuery},
      {"GET", "/v1/topics?a=1;b=2", false, kQuery},
      {"GET", "/v1/topics?a=%2", false, kQuery},
      {"GET", "/v1/topics?a=%zz", false, kQuery},
      {"GET", "/v1/topics?a=%2F", false, "GET /v1/topics?a=%2F"},
      {"GET", "/v1/auth/session", false, kRefused},
      {"GET", "/v1/realtime/token", false, kRefused},
      {"GET", "/v1/webhooks/x/y", false, kRefused},
      {"GET", "/v1/mobile/realtime/token", false, kRefused},
      {"GET", "/v1/mobile/inbox", false, "GET /v1/mobile/inbox"},
      {"GET", "/v1/github/connect", false, kRefused},
      {"GET", "/v1/github/connect/x", false, "GET /v1/github/connect/x"},
      {"POST", "/v1/agent/connections", false, kRefused},
      {"GET", "/v1/agent/connections", false, "GET /v1/agent/connections"},
      {"POST", "/v1/attachments", false, kRefused},
      {"GET", "/v1/attachments/x", false, "GET /v1/attachments/x"},
      {"GET", "/v1/attachments/x/content", false, kRefused},
      {"GET", "/v1/posts/p/attachments/a", false,
       "Use --prompt for post attachment metadata. Binary downloads are not implemented."},
      {"GET", "/v1/posts/p/attachments/a", true, "GET /v1/posts/p/attachments/a"},
      {"DELETE", "/v1/agent/connections/agtc_1", true,
       "Agent revocation does not support --prompt through the local Daemon."},
  };
  for (const Case& c : cases) {
    auto plan = build_api_request(c.method, c.path, c.prompt, OptionMap{});
    const std::string got = plan ? plan->method + " " + plan->path : plan.error().message;
    EXPECT_EQ(got, c.expect) << c.method << " " << c.path;
    if (plan) {
      EXPECT_EQ(plan->read_mode, c.prompt ? ReadMode::kPrompt : ReadMode::kJson);
    } else {
      EXPECT_EQ(plan.error().exit_status, kExitUsage);
    }
  }
  auto revoke = build_api_request("DELETE", "/v1/agent/connections/agtc_1", false, OptionMap{});
  ASSERT_TRUE(revoke.ok());
  EXPECT_EQ(revoke->expected_status, 204);
  EXPECT_EQ(build_api_request("GET", "/v1/topics", false, OptionMap{})->expected_status, 0);
}

TEST(ApiRequest, HeadersAndBodies) {
  const std::string file = ::testing::TempDir() + "api_request_body.json";
  std::ofstream(file, std::ios::binary) << "{\"a\": 1}";
  const std::string if_match =
      "--if-match must be a nonempty HTTP header value without control characters.";
  struct Case {
    const char* method;
    OptionMap options;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"PUT", {{"if-match", "v 1"}, {"idempotency-key", "k-1"}, {"body-file", file}}, ""},
      {"PUT", {{"if-match", " v"}}, if_match},
      {"PUT", {{"if-match", ""}}, if_match},
      {"PUT", {{"if-match", "a\tb"}}, if_match},
      {"PUT",
       {{"idempotency-key", "a b"}},
       "--idempotency-key must contain 1–128 visible ASCII characters."},
      {"GET", {{"body-file", file}}, "Use --body-file only for a write operation."},
  };
  for (const Case& c : cases) {
    auto plan = build_api_request(c.method, "/v1/topics/x", false, c.options);
    if (c.error.empty()) {
      ASSERT_TRUE(plan.ok()) << plan.error().message;
      EXPECT_EQ(plan->if_match, "v 1");
      EXPECT_EQ(plan->idempotency_key, "k-1");
      EXPECT_EQ(plan->body, "{\"a\": 1}");
    } else {
      ASSERT_FALSE(plan.ok());
      EXPECT_EQ(plan.error().message, c.error);
    }
  }
  auto removal = build_api_request("DELETE", "/v1/topics/x", false, {{"body-file", file}});
  ASSERT_TRUE(removal.ok());
  EXPECT_EQ(removal->body, "{\"a\": 1}");
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace brackwen::cli
