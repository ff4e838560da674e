// What a command asks of the Daemon (a RequestPlan), under which credential,
// and the rules that turn a plan into the HTTP request and the Daemon's answer
// into a result or an error. Pure functions; the exchange itself is in
// daemon_client.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/output/cli_error.h"
#include "cli/output/daemon_reply.h"
#include "local-ipc/base/result.h"
#include "local-ipc/net/http_client.h"
#include "local-ipc/net/http_connection.h"
#include "local-ipc/session.h"

namespace brackwen::cli {

enum class ReadMode : std::uint8_t {
  kJson = 0,    // a JSON reply
  kPrompt = 1,  // a text reply for --prompt
  kCached = 2,  // an answer from the Daemon's cache
};

struct RequestPlan {
  std::string path;  // "/..." with its query
  std::string body;  // JSON text; empty for none
  std::optional<std::string> idempotency_key;
  std::optional<std::string> if_match;
  std::string method = "GET";
  std::uint16_t expected_status = 0;  // 0: any success status
  ReadMode read_mode = ReadMode::kJson;
};

RequestPlan new_request_plan(std::string_view method, std::string_view path, ReadMode mode);

// The saved Human session a credential's token came from.
struct SavedSession {
  std::filesystem::path config_dir;
  ipc::SessionFingerprint fingerprint;
};

// Holds a bearer token: never print it.
struct CliCredential {
  std::string api_origin;
  std::optional<std::string> token;
  std::string expected_actor = "human";  // "human" or "agent"
  std::optional<SavedSession> saved_session;
};

// What the reply rules need to know of a request.
struct RequestClass {
  bool is_write = false;
  bool is_logout = false;
  bool is_agent_create = false;
  std::optional<std::uint16_t> expected_status;
  // The device sign-in requests: the status and actor a success must show.
  std::optional<std::uint16_t> device_status;
  std::optional<std::string_view> device_actor;
};

// A write: not GET, on a path under "/v1/", or under "/local/v1/" other than
// "/local/v1/sync".
bool is_write_request(std::string_view method, std::string_view path);
RequestClass classify_plan(const RequestPlan& plan);

// Seconds the CLI waits for a request, by the plan's path.
std::chrono::seconds plan_time_limit(const RequestPlan& plan);

// The HTTP request of a plan: target (with "format=prompt" in Prompt mode)
// and headers in their fixed order. "invalid_config" for a bearer value with
// a control character.
Result<net::HttpRequest, CliError> build_ipc_request(const RequestPlan& plan,
                                                     const CliCredential* credential);

// The value of a header that occurs exactly once and holds only visible
// ASCII and tab.
std::optional<std::string> read_ascii_header(const net::HttpHeaders& headers,
                                             std::string_view name);
// The media type, before ";" and trimmed, is "text/plain" in any case.
bool is_text_plain(std::string_view content_type);
// Decimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_plus_decimal(std::string_view text);
// The whole seconds of a Retry-After value, in that form.
std::optional<std::uint64_t> parse_retry_after(std::string_view text);

// Everything the reply rules look at besides the answer itself.
struct ReplyContext {
  RequestClass request;
  ReadMode read_mode = ReadMode::kJson;
  bool has_token = false;
  std::string expected_actor;
};

ReplyContext reply_context(const RequestPlan& plan, const CliCredential* credential);

// The rules that decide on the answer's status and headers alone; none when
// the body must be read.
std::optional<Result<DaemonReply, CliError>> judge_reply_head(const ReplyContext& context,
                                                              const net::HttpResponseHead& head);
// The rules after the body was read (`body` none: reading it failed).
Result<DaemonReply, CliError> judge_reply_body(const ReplyContext& context,
                                               const net::HttpResponseHead& head,
                                               std::optional<std::string> body);

// The error of a request that failed before its answer's head (`deadline`:
// its time limit passed): unconfirmed for a write, "network_error" otherwise.
CliError failed_exchange_error(const RequestClass& request);

}  // namespace brackwen::cli
