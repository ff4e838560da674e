/*
 * Pins down which method, path and option combinations build_api_request turns into a plan, and
 * the exact message of each refusal. Both tests are tables: the first varies method, path and
 * prompt mode with no options, the second keeps the path fixed and varies the header and body
 * options. No request is sent; the tests look only at the returned plan or error. The second test
 * writes a small body file before its cases and removes it at the end.
 */
#include "cli/commands/api_request.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace brackwen::cli {
namespace {

// The tests compare messages whole, so a reworded refusal must change here too. A raw blank in the
// query, as in "/v1/topics?q=a b", gets this path message and not kQuery.
constexpr const char* kPath =
    "Use a relative, canonical /v1/ path with unescaped identifiers and no fragment.";
// Query names are matched after unescaping: "%66ormat" is "format", since 0x66 is 'f'. The same
// message answers a ';' separator and an escape that is cut short ("%2") or not hexadecimal
// ("%zz").
constexpr const char* kQuery =
    "Use a valid query string and select the representation with --json or --prompt, not "
    "format.";
// The refusal depends on method and exact path, not on a prefix alone: POST /v1/agent/connections
// is refused while GET passes, and /v1/github/connect is refused while /v1/github/connect/x
// passes.
constexpr const char* kRefused =
    "This credential, provider, or binary attachment endpoint is not supported by api request.";
// Case does not matter ("patch" becomes PATCH), but blanks are not trimmed, so " GET" is refused.
constexpr const char* kMethod = "METHOD must be GET, POST, PUT, PATCH, or DELETE.";

TEST(ApiRequest, MethodsPathsAndRefusedEndpoints) {
  struct Case {
    const char* method;
    const char* path;
    // Decides acceptance as well as read mode: the post attachment path passes only with true,
    // while deleting an agent connection passes only with false.
    bool prompt;
    // The plan's target, or the refusal's message.
    std::string expect;
  };
  // Accepted rows also fix how the path is carried over: a bare trailing '?' is dropped, whereas
  // an escaped value such as "a=%2F" stays escaped.
  const Case cases[] = {
      {.method = "patch", .path = "/v1/topics/x", .prompt = false, .expect = "PATCH /v1/topics/x"},
      {.method = "Delete",
       .path = "/v1/topics/x",
       .prompt = false,
       .expect = "DELETE /v1/topics/x"},
      {.method = "HEAD", .path = "/v1/topics", .prompt = false, .expect = kMethod},
      {.method = "OPTIONS", .path = "/v1/topics", .prompt = false, .expect = kMethod},
      {.method = " GET", .path = "/v1/topics", .prompt = false, .expect = kMethod},
      {.method = "GET", .path = "/v1/topics?", .prompt = false, .expect = "GET /v1/topics"},
      {.method = "GET",
       .path = "/v1/topics?limit=5",
       .prompt = false,
       .expect = "GET /v1/topics?limit=5"},
      {.method = "GET", .path = "/v1/topics/", .prompt = false, .expect = kPath},
      {.method = "GET", .path = "/v1//topics", .prompt = false, .expect = kPath},
      {.method = "GET", .path = "/v1/topics/../x", .prompt = false, .expect = kPath},
      {.method = "GET", .path = "/V1/topics", .prompt = false, .expect = kPath},
      {.method = "GET", .path = "v1/topics", .prompt = false, .expect = kPath},
      {.method = "GET", .path = "/v1/", .prompt = false, .expect = kPath},
      {.method = "GET", .path = "/v1/topics#x", .prompt = false, .expect = kPath},
      {.method = "GET", .path = "/v1/top%69cs", .prompt = false, .expect = kPath},
      {.method = "GET", .path = "/v1/topics?q=a b", .prompt = false, .expect = kPath},
      {.method = "GET", .path = "/v1/topics?format=prompt", .prompt = false, .expect = kQuery},
      {.method = "GET", .path = "/v1/topics?%66ormat=x", .prompt = false, .expect = kQuery},
      {.method = "GET", .path = "/v1/topics?a=1;b=2", .prompt = false, .expect = kQuery},
      {.method = "GET", .path = "/v1/topics?a=%2", .prompt = false, .expect = kQuery},
      {.method = "GET", .path = "/v1/topics?a=%zz", .prompt = false, .expect = kQuery},
      {.method = "GET",
       .path = "/v1/topics?a=%2F",
       .prompt = false,
       .expect = "GET /v1/topics?a=%2F"},
      {.method = "GET", .path = "/v1/auth/session", .prompt = false, .expect = kRefused},
      {.method = "GET", .path = "/v1/realtime/token", .prompt = false, .expect = kRefused},
      {.method = "GET", .path = "/v1/webhooks/x/y", .prompt = false, .expect = kRefused},
      {.method = "GET", .path = "/v1/mobile/realtime/token", .prompt = false, .expect = kRefused},
      {.method = "GET",
       .path = "/v1/mobile/inbox",
       .prompt = false,
       .expect = "GET /v1/mobile/inbox"},
      {.method = "GET", .path = "/v1/github/connect", .prompt = false, .expect = kRefused},
      {.method = "GET",
       .path = "/v1/github/connect/x",
       .prompt = false,
       .expect = "GET /v1/github/connect/x"},
      {.method = "POST", .path = "/v1/agent/connections", .prompt = false, .expect = kRefused},
      {.method = "GET",
       .path = "/v1/agent/connections",
       .prompt = false,
       .expect = "GET /v1/agent/connections"},
      {.method = "POST", .path = "/v1/attachments", .prompt = false, .expect = kRefused},
      {.method = "GET",
       .path = "/v1/attachments/x",
       .prompt = false,
       .expect = "GET /v1/attachments/x"},
      {.method = "GET", .path = "/v1/attachments/x/content", .prompt = false, .expect = kRefused},
      {.method = "GET",
       .path = "/v1/posts/p/attachments/a",
       .prompt = false,
       .expect =
           "Use --prompt for post attachment metadata. Binary downloads are not implemented."},
      {.method = "GET",
       .path = "/v1/posts/p/attachments/a",
       .prompt = true,
       .expect = "GET /v1/posts/p/attachments/a"},
      {.method = "DELETE",
       .path = "/v1/agent/connections/agtc_1",
       .prompt = true,
       .expect = "Agent revocation does not support --prompt through the local Daemon."},
  };
  for (const Case& c : cases) {
    auto plan = build_api_request(c.method, c.path, c.prompt, OptionMap{});
    // Method and path are joined by one blank, so a single comparison covers both. When a row
    // expects a plan but meets a refusal, the failure output shows the refusal's message.
    const std::string got = plan ? plan->method + " " + plan->path : plan.error().message;
    EXPECT_EQ(got, c.expect) << c.method << " " << c.path;
    if (plan) {
      EXPECT_EQ(plan->read_mode, c.prompt ? ReadMode::kPrompt : ReadMode::kJson);
    } else {
      // Every refusal in the table is a usage error, whichever rule caused it.
      EXPECT_EQ(plan.error().exit_status, kExitUsage);
    }
  }
  // Revocation is checked apart from the table because its plan also names the HTTP status it
  // expects; the plain GET below leaves that field at 0.
  auto revoke = build_api_request("DELETE", "/v1/agent/connections/agtc_1", false, OptionMap{});
  ASSERT_TRUE(revoke.ok());
  EXPECT_EQ(revoke->expected_status, 204);
  EXPECT_EQ(build_api_request("GET", "/v1/topics", false, OptionMap{})->expected_status, 0);
}

TEST(ApiRequest, HeadersAndBodies) {
  const std::string file = ::testing::TempDir() + "api_request_body.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before any case reads it.
  std::ofstream(file, std::ios::binary) << "{\"a\": 1}";
  const std::string if_match =
      "--if-match must be a nonempty HTTP header value without control characters.";
  struct Case {
    const char* method;
    OptionMap options;
    std::string error;  // empty: accepted
  };
  // A blank inside an if-match value is accepted ("v 1"), but a leading blank, an empty value or a
  // tab is not. An idempotency key allows no blank at all.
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
    // The expected values are written out for the one accepted row; a further accepted row would
    // have to carry the same three options.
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
  // DELETE counts as a write and may carry a body, unlike the GET row above.
  auto removal = build_api_request("DELETE", "/v1/topics/x", false, {{"body-file", file}});
  ASSERT_TRUE(removal.ok());
  EXPECT_EQ(removal->body, "{\"a\": 1}");
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace brackwen::cli
