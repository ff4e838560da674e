/*
 * Turns a request plan into an HTTP request for the local Daemon and judges the reply.
 * classify_plan() works out from method and path which reply rules apply, and reply_context()
 * joins that to the read mode and the expected actor. judge_reply_head() runs first and may settle
 * the reply from status and headers; when it returns nothing, judge_reply_body() decides and does
 * not repeat the head's checks. A write whose outcome stays in doubt is reported as unconfirmed.
 */
#include "cli/transport/request_plan.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

#include "build_config.h"
#include "local-ipc/json_strict.h"
#include "local-ipc/local_api.h"
#include "local-ipc/utf8.h"

namespace brackwen::cli {

namespace {

using ipc::kActorHeader;
using ipc::kErrorCodeHeader;
constexpr std::string_view kRequestIdHeader = "x-request-id";

constexpr std::string_view kLogoutPath = "/v1/auth/session";
constexpr std::string_view kDeviceGrantPath = "/v1/auth/device";
constexpr std::string_view kDeviceTokenPath = "/v1/auth/device/token";
constexpr std::string_view kAgentCreatePath = ipc::kManagedCreatePath;

bool iequals(std::string_view a, std::string_view b) {
  // Comparing sizes first keeps std::equal() from reading past b. The casts are needed because
  // std::tolower() is undefined for a negative char, which a byte above 0x7f can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::size_t count_header(const net::HttpHeaders& headers, std::string_view name) {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

// Counts a repeated or non-ASCII header as present, where read_ascii_header() reports nothing.
bool has_header(const net::HttpHeaders& headers, std::string_view name) {
  return count_header(headers, name) > 0;
}

// Bytes a request target may hold: visible ASCII.
bool is_target(std::string_view text) {
  // A space or a line break in the target would split the request line.
  return !text.empty() && text.front() == '/' && std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7f;
  });
}

// Bytes from 0x80 up may pass, but a CR or LF would start another header line.
bool is_header_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

bool is_method(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isupper(static_cast<unsigned char>(c)) != 0;
  });
}

CliError with_request_id(CliError error, const std::optional<std::string>& request_id) {
  attach_request_id(error, request_id);
  return error;
}

}  // namespace

RequestPlan new_request_plan(std::string_view method, std::string_view path, ReadMode mode) {
  RequestPlan plan;
  plan.method = std::string(method);
  plan.path = std::string(path);
  plan.read_mode = mode;
  return plan;
}

// A method other than GET counts as a write under /v1/ or the local API, except on the sync path.
// The answer decides whether a lost or doubtful reply is called unconfirmed.
bool is_write_request(std::string_view method, std::string_view path) {
  if (method == "GET" || path.size() < 4) return false;
  if (path.starts_with("/v1/")) return true;
  return path.starts_with(ipc::kLocalApiPrefix) && path != ipc::kSyncPath;
}

// Paths are compared whole, so DELETE /v1/auth/session?x=1 is not a logout and gets no default
// status.
RequestClass classify_plan(const RequestPlan& plan) {
  RequestClass c;
  c.is_write = is_write_request(plan.method, plan.path);
  c.is_logout = plan.method == "DELETE" && plan.path == kLogoutPath;
  // 0 means that the plan states no status. A stated one wins over the 204 that a logout otherwise
  // expects.
  if (plan.expected_status != 0) {
    c.expected_status = plan.expected_status;
  } else if (c.is_logout) {
    c.expected_status = 204;
  }
  c.is_agent_create = plan.path == kAgentCreatePath;
  if (plan.method == "POST" && plan.path == kDeviceGrantPath) {
    c.device_status = 201;
    c.device_actor = "anonymous";
  } else if (plan.method == "POST" && plan.path == kDeviceTokenPath) {
    c.device_status = 200;
    c.device_actor = "human";
  }
  return c;
}

std::chrono::seconds plan_time_limit(const RequestPlan& plan) {
  using std::chrono::seconds;
  const std::string_view path = plan.path;
  // The first match wins, so exact paths must stay ahead of the prefix and read mode tests. A
  // cached read of /v1/topics gets 5 s, a plain one 125 s.
  if (path == ipc::kSyncPath) return seconds(300);
  if (path == kAgentCreatePath) return seconds(125);
  if (path == ipc::kManagedPausePath || path == ipc::kManagedAccessPath ||
      path == ipc::kManagedResumePath) {
    return seconds(30);
  }
  if (path == ipc::kAgentsPath || path.starts_with(ipc::kAgentsPrefix)) return seconds(30);
  if (plan.read_mode == ReadMode::kCached) return seconds(5);
  if (path.starts_with(ipc::kLocalApiPrefix)) return seconds(5);
  return seconds(125);
}

Result<net::HttpRequest, CliError> build_ipc_request(const RequestPlan& plan,
                                                     const CliCredential* credential) {
  const CliError unbuildable = invalid_usage_error("Could not construct the IPC request.");
  net::HttpRequest request;
  request.url = plan.path;
  if (plan.read_mode == ReadMode::kPrompt) {
    // /v1/topics becomes /v1/topics?format=prompt, and /v1/topics?limit=5 becomes
    // /v1/topics?limit=5&format=prompt.
    request.url += plan.path.find('?') == std::string::npos ? "?" : "&";
    request.url += "format=prompt";
  }
  // Runs after the suffix is added, so the target that is checked is the one that is sent.
  if (!is_target(request.url) || !is_method(plan.method)) return fail(unbuildable);
  request.method = plan.method;
  auto& headers = request.headers;
  headers.emplace_back("Host", build::kLocalHost);
  headers.emplace_back("Accept",
                       plan.read_mode == ReadMode::kPrompt ? "text/plain" : "application/json");
  if (credential != nullptr) {
    headers.emplace_back(ipc::kApiBaseHeader, credential->api_origin);
    // The expected actor is sent only along with a token; reply_context() follows the same rule
    // when it sets up the actor check.
    if (credential->token) {
      std::string bearer = "Bearer " + *credential->token;
      // Checked apart from the loop below, so that a bad token is reported as a configuration
      // fault and not as a request that cannot be built.
      if (!is_header_value(bearer)) {
        return fail(new_cli_error(kExitUsage, "invalid_config", "Invalid Bearer credential."));
      }
      headers.emplace_back("Authorization", std::move(bearer));
      headers.emplace_back(ipc::kExpectActorHeader, credential->expected_actor);
    }
  }
  if (plan.read_mode == ReadMode::kCached)
    headers.emplace_back(ipc::kLocalReadHeader, ipc::kLocalReadSnapshot);
  if (plan.idempotency_key) headers.emplace_back("idempotency-key", *plan.idempotency_key);
  if (plan.if_match) headers.emplace_back("If-Match", *plan.if_match);
  if (!plan.body.empty()) headers.emplace_back("Content-Type", "application/json");
  for (const auto& [name, value] : headers) {
    if (!is_header_value(value)) return fail(unbuildable);
  }
  request.body = plan.body;
  return request;
}

std::optional<std::string> read_ascii_header(const net::HttpHeaders& headers,
                                             std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [key, value] : headers) {
    if (!iequals(key, name)) continue;
    // A repeated name yields nothing even when the values agree, so two protocol headers of 1 fail
    // the check in judge_reply_head().
    if (found) return std::nullopt;
    found = value;
  }
  if (!found) return std::nullopt;
  // An empty value passes and comes back as an empty string, not as nothing; judge_reply_body()
  // discards an empty error code itself.
  const bool ascii = std::all_of(found->begin(), found->end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 0x20 && u <= 0x7e) || u == '\t';
  });
  if (!ascii) return std::nullopt;
  return found;
}

bool is_text_plain(std::string_view content_type) {
  // Without a semicolon find() gives npos and the whole text is taken. "Text/Plain ;
  // charset=utf-8" is cut and trimmed to "Text/Plain", which matches.
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return iequals(media, "text/plain");
}

std::optional<std::uint64_t> parse_plus_decimal(std::string_view text) {
  // One sign is dropped: "+5" reads as 5, while "+" and "++5" give nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because the product could already have wrapped. After
    // 1844674407370955161 the digit 5 still fits, giving the 64-bit maximum, and 6 is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The date form of Retry-After gives nothing, so the error then carries no waiting time.
std::optional<std::uint64_t> parse_retry_after(std::string_view text) {
  return parse_plus_decimal(text);
}

ReplyContext reply_context(const RequestPlan& plan, const CliCredential* credential) {
  ReplyContext context;
  context.request = classify_plan(plan);
  context.read_mode = plan.read_mode;
  if (credential != nullptr && credential->token) {
    context.has_token = true;
    context.expected_actor = credential->expected_actor;
  }
  return context;
}

CliError failed_exchange_error(const RequestClass& request) {
  return request.is_write ? request_unconfirmed_error() : network_error();
}

// An empty optional means that the body must still be judged; a set one is final, whether success
// or failure.
std::optional<Result<DaemonReply, CliError>> judge_reply_head(const ReplyContext& context,
                                                              const net::HttpResponseHead& head) {
  const RequestClass& request = context.request;
  const auto& headers = head.headers;
  // A missing, repeated or non-ASCII header compares unequal too. This test comes before any other
  // header is relied on, and its errors carry no request id.
  if (read_ascii_header(headers, ipc::kDaemonProtocolHeader) != ipc::kDaemonProtocol) {
    return fail(request.is_write ? request_unconfirmed_error() : daemon_incompatible_error());
  }
  const std::optional<std::string> request_id = read_ascii_header(headers, kRequestIdHeader);
  const auto unconfirmed = [&] { return with_request_id(request_unconfirmed_error(), request_id); };
  const int status = head.status;
  const bool success = status >= 200 && status <= 299;

  // The session is already gone, so the logout has reached its goal and counts as a success with a
  // null value.
  if (request.is_logout && status == 401 &&
      read_ascii_header(headers, kErrorCodeHeader) == "unauthorized") {
    const auto actor = read_ascii_header(headers, kActorHeader);
    // actor is empty both for a missing header and for an unreadable one. has_header() tells them
    // apart and lets the missing one pass; otherwise the reply goes on as an ordinary 401.
    if (!has_header(headers, kActorHeader) || actor == "anonymous" || actor == "human") {
      return Result<DaemonReply, CliError>(DaemonReply(Json()));
    }
  }
  // A redirect or a server error leaves open whether the session was ended.
  if (request.is_logout && ((status >= 300 && status <= 399) || (status >= 500 && status <= 599))) {
    return fail(unconfirmed());
  }
  if (!success) return std::nullopt;
  // An error code header contradicts a success status, so even the expected status is not accepted
  // with it.
  if (request.expected_status &&
      (status != *request.expected_status || has_header(headers, kErrorCodeHeader))) {
    return fail(unconfirmed());
  }
  if (request.device_status) {
    if (status != *request.device_status ||
        read_ascii_header(headers, kActorHeader) != *request.device_actor ||
        has_header(headers, kErrorCodeHeader)) {
      return fail(request_unconfirmed_error());
    }
  }
  // A missing actor header compares unequal as well, so with a token an unlabelled 2xx reply is
  // refused. Other statuses have already returned above.
  if (context.has_token && read_ascii_header(headers, kActorHeader) != context.expected_actor) {
    return fail(request.is_write ? unconfirmed()
                                 : with_request_id(actor_mismatch_error(), request_id));
  }
  return std::nullopt;
}

Result<DaemonReply, CliError> judge_reply_body(const ReplyContext& context,
                                               const net::HttpResponseHead& head,
                                               std::optional<std::string> body) {
  const RequestClass& request = context.request;
  const auto& headers = head.headers;
  const std::optional<std::string> request_id = read_ascii_header(headers, kRequestIdHeader);
  const int status = head.status;
  const bool success = status >= 200 && status <= 299;
  const auto unconfirmed = [&] { return with_request_id(request_unconfirmed_error(), request_id); };
  const auto invalid = [&] { return with_request_id(invalid_response_error(), request_id); };

  // A write with a 2xx status may have been carried out, so losing its body leaves it unconfirmed;
  // otherwise the response is just invalid.
  if (!body) return fail(request.is_write && success ? unconfirmed() : invalid());
  std::optional<std::string> error_code = read_ascii_header(headers, kErrorCodeHeader);
  if (error_code && error_code->empty()) error_code.reset();

  std::optional<std::string> text;
  // Worked out before the split on success because error replies use the text too, as prompt_text.
  if (context.read_mode == ReadMode::kPrompt && !has_header(headers, "content-disposition")) {
    const auto content_type = read_ascii_header(headers, "content-type");
    if (content_type && is_text_plain(*content_type) && ipc::is_valid_utf8(*body)) text = *body;
  }

  if (success) {
    if (context.read_mode == ReadMode::kPrompt) {
      if (!text) return fail(request.is_write ? unconfirmed() : invalid());
      return DaemonReply(ReplyText{std::move(*text)});
    }
    // Must come before the JSON parse, since a 204 has no body to parse.
    if (status == 204) return DaemonReply(Json());
    if (request.device_status) return DaemonReply(ReplyBytes{std::move(*body)});
    auto parsed = ipc::parse_json_strict(*body);
    if (!parsed) return fail(request.is_write ? unconfirmed() : invalid());
    return DaemonReply(std::move(parsed).value());
  }

  const auto http_status = static_cast<std::uint16_t>(status);
  if (request.device_status) {
    // Both device paths need the anonymous actor on a failure, even the token path, whose success
    // needs "human".
    if (read_ascii_header(headers, kActorHeader) != "anonymous" || !error_code) {
      return fail(request_unconfirmed_error());
    }
    // Neither the request id nor the reply body is passed on, so the error holds nothing from
    // them.
    CliError error = build_api_error(http_status, *error_code, std::nullopt, "", false);
    if (auto retry = read_ascii_header(headers, "retry-after")) {
      error.retry_after = parse_retry_after(*retry);
    }
    return fail(std::move(error));
  }
  CliError error = build_api_error(http_status, error_code, request_id, *body,
                                   context.read_mode == ReadMode::kCached);
  // The connection id is attached only when the header and the error that was built agree on the
  // code.
  if (request.is_agent_create && status == 409 && error_code == "agent_credential_unavailable" &&
      error.code == "agent_credential_unavailable") {
    attach_connection_id(error, *body);
  }
  if (error_code && status >= 400 && status <= 599) error.prompt_text = std::move(text);
  return fail(std::move(error));
}

}  // namespace brackwen::cli
