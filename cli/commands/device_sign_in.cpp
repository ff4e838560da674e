/*
 * Runs browser-approved sign-in as one coroutine: it records the state of the session store,
 * requests a grant, shows the user code, polls until approval or expiry, and saves the session.
 * The fingerprint taken at the start is compared before each poll and handed to the save, so a
 * session that changed in the meantime is not overwritten. One deadline, derived from the grant,
 * bounds the waits and the polls. Replies are parsed and then validated before their values are
 * used.
 */
#include "cli/commands/device_sign_in.h"

#include <algorithm>
#include <chrono>

#include "build_config.h"
#include "cli/commands/credentials.h"
#include "cli/commands/validators.h"
#include "cli/login/credentialed.h"
#include "cli/login/session_store.h"
#include "cli/output/json_text.h"
#include "cli/output/redaction.h"
#include "cli/output/whitespace.h"
#include "cli/transport/daemon_client.h"
#include "local-ipc/dirs.h"
#include "local-ipc/net/clock_timer.h"
#include "local-ipc/origin.h"
#include "local-ipc/platform/stream_lock.h"
#include "local-ipc/rfc3339.h"
#include "local-ipc/session.h"

namespace brackwen::cli {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kCodeBodyLength = 43;
constexpr std::string_view kDeviceTokenPath = "/v1/auth/device/token";

bool is_url_safe_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// `prefix` and 43 URL-safe Base64 characters.
bool is_prefixed_code(std::string_view text, std::string_view prefix) {
  return text.size() == prefix.size() + kCodeBodyLength && text.starts_with(prefix) &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                     is_url_safe_char);
}

// Four characters, a dash and four more, from A–Z and 2–7: "ABCD-2345" passes, while "ABCD-1234"
// fails on the 1 and lower case fails too.
bool is_user_code(std::string_view code) {
  if (code.size() != 9 || code[4] != '-') return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i == 4) continue;
    const char c = code[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

CliError unconfirmed() { return request_unconfirmed_error(); }

CliError expired() {
  return new_cli_error(kExitApproval, "device_code_expired",
                       "Device authorization expired. Run 'tolve auth login' again.");
}

CliError changed_during_login() {
  return new_cli_error(kExitUnauthorized, "session_changed",
                       "The saved human session changed during login. It was not replaced.");
}

// The expiry must lie strictly after now, with the clock's time cast to nanoseconds for the
// comparison. A name or email of whitespace alone fails, as does any status but "active".
bool sound_session(const DeviceSession& session, const Clock& clock) {
  const HumanProfile& user = session.user;
  return is_prefixed_code(session.token, build::kHumanTokenPrefix) &&
         session.expires_at >
             std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.now_utc()) &&
         is_canonical_user_id(user.id) && !trim_whitespace(user.display_name).empty() &&
         !trim_whitespace(user.email).empty() && user.status == "active";
}

// The reply's raw bytes as the record, else "invalid_response".
template <class Record, class Parse>
Result<Record, CliError> parse_reply(const DaemonReply& reply, Parse parse) {
  const auto* bytes = std::get_if<ReplyBytes>(&reply);
  if (bytes == nullptr) return fail(invalid_response_error());
  auto record = parse(bytes->bytes);
  if (!record) return fail(invalid_response_error());
  return std::move(record).value();
}

// One lock covers write and flush. The flush is needed because the command now waits for the user,
// who must see the code first; a short write or failed flush gives false.
bool show_challenge(std::FILE* out, const std::string& text) {
  const ipc::StreamLock lock(out);
  return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}

}  // namespace

// The page is printed and opened, so it must not contain the device code. Refusing '%' closes the
// gap in that plain search, as an escaped copy would not match it. An interval of 0 is refused
// because polling would not pause, and one longer than the grant's life because no poll would fit.
bool validate_device_grant(const Grant& grant) {
  const std::string& page = grant.verification_uri;
  return is_prefixed_code(grant.device_code, build::kDeviceCodePrefix) &&
         is_user_code(grant.user_code) && page.size() <= kVerificationUriLimit &&
         std::all_of(page.begin(), page.end(), [](char c) { return c >= '!' && c <= '~'; }) &&
         page.find('%') == std::string::npos && page.find(grant.device_code) == std::string::npos &&
         ipc::normalize_origin(page).has_value() && grant.expires_in >= 1 &&
         grant.expires_in <= kGrantMaxExpiresIn && grant.interval >= 1 &&
         grant.interval <= grant.expires_in;
}

// Both forms show only the user code and the page, never the device code. The JSON form is a
// single line holding one "challenge" object.
std::string render_challenge(const Grant& grant, bool json) {
  if (!json) {
    return "Open " + grant.verification_uri + " in your browser and enter code " + grant.user_code +
           ".\n";
  }
  Json challenge = Json::object();
  challenge["user_code"] = grant.user_code;
  challenge["verification_uri"] = grant.verification_uri;
  Json line = Json::object();
  line["challenge"] = std::move(challenge);
  return write_json_compact(line).value_or("") + "\n";
}

// The connection and credential are taken by reference and must outlive the coroutine; the clock
// in seams must not be null. The same connection carries the first request and every poll.
asio::awaitable<Result<DaemonReply, CliError>> run_device_sign_in(RequestPlan plan,
                                                                  net::HttpConnection& sender,
                                                                  const CliCredential& credential,
                                                                  OutputFlags flags,
                                                                  SignInSeams seams) {
  const Clock& clock = *seams.clock;
  auto config = ipc::config_dir();
  if (!config) co_return fail(session_store_error());
  // The raw state of the file, not a parsed session: a damaged session file
  // must not stop the command that replaces it.
  auto first = snapshot_human_session(*config, credential.api_origin);
  if (!first) co_return fail(session_store_error());
  const ipc::SessionFingerprint fingerprint = *first;

  plan.body = "{}";
  // Read before sending, so the time the request takes counts against the grant: if the reply
  // takes 3 seconds and expires_in is 600, 597 seconds remain.
  const Clock::SteadyTime start = clock.now_steady();
  auto starting = send_with_credentials(sender, std::move(plan), credential, clock);
  auto started = co_await std::move(starting);
  if (!started) co_return fail(unconfirmed());
  auto grant = parse_reply<Grant>(*started, parse_device_grant_json);
  if (!grant) co_return fail(std::move(grant).error());
  if (!validate_device_grant(*grant)) co_return fail(invalid_response_error());

  const Clock::SteadyTime deadline = start + std::chrono::seconds(grant->expires_in);
  std::chrono::seconds interval(grant->interval);

  // Without the code the user cannot approve, so polling would be pointless.
  if (!show_challenge(seams.challenge_out, render_challenge(*grant, flags.json))) {
    co_return fail(
        new_cli_error(kExitFailure, "output_error", "Could not show the browser approval code."));
  }
  // With --json no browser is opened; the caller gets the page in the challenge line.
  if (!flags.json) {
    if (seams.open_browser) {
      seams.open_browser(grant->verification_uri);
    } else {
      open_url_in_browser(grant->verification_uri);
    }
  }

  Json poll_body = Json::object();
  poll_body["device_code"] = grant->device_code;
  const std::string poll_text = write_json_compact(poll_body).value_or("");

  DaemonReply approved;
  // Only a pending or slow-down answer goes round again; approval leaves the loop and everything
  // else returns.
  for (;;) {
    const Clock::SteadyTime wake = clock.now_steady() + interval;
    // With 600 seconds in all and an interval of 5, a turn starting at 597 would wake at 602. It
    // sleeps until 600 instead and reports expiry without another poll.
    if (wake >= deadline) {
      co_await net::sleep_until(clock, deadline);
      co_return fail(expired());
    }
    co_await net::sleep_until(clock, wake);
    // Checked after each wait, so a login or logout done elsewhere ends this one before it asks
    // for a token.
    auto now = snapshot_human_session(*config, credential.api_origin);
    if (!now) co_return fail(session_store_error());
    if (!(*now == fingerprint)) co_return fail(changed_during_login());
    // Measured again because the sleep and the store read may have run past the deadline.
    const auto left = deadline - clock.now_steady();
    if (left <= Clock::SteadyTime::duration::zero()) co_return fail(expired());

    RequestPlan poll = new_request_plan("POST", kDeviceTokenPath, ReadMode::kJson);
    poll.body = poll_text;
    // The time left becomes the request's timeout. Rounding up keeps it positive: 0.4 ms becomes 1
    // ms, where truncation would give 0.
    auto polling = send_plan_request(sender, std::move(poll), &credential,
                                     std::chrono::ceil<std::chrono::milliseconds>(left));
    auto answer = co_await std::move(polling);
    if (answer) {
      approved = std::move(answer).value();
      break;
    }
    const CliError& error = answer.error();
    // Status and code must both match; a 428 with another code ends as unconfirmed.
    if (error.http_status == 428 && error.code == "authorization_pending") continue;
    if (error.http_status == 400 && error.code == "invalid_device_code") co_return fail(expired());
    if (error.http_status == 429 && error.code == "slow_down") {
      // A slow-down must name a positive delay. One as long as the grant's whole life counts as
      // expiry; a shorter one that still overruns is caught by the wake check above.
      if (!error.retry_after || *error.retry_after == 0) co_return fail(unconfirmed());
      if (*error.retry_after >= grant->expires_in) co_return fail(expired());
      // The interval never shrinks: from 5, a delay of 10 raises it to 10, and a later 7 leaves it
      // there.
      interval = std::max(interval, std::chrono::seconds(*error.retry_after));
      continue;
    }
    co_return fail(unconfirmed());
  }

  auto session = parse_reply<DeviceSession>(approved, parse_device_session_json);
  if (!session) co_return fail(std::move(session).error());
  if (!sound_session(*session, clock)) co_return fail(invalid_response_error());

  const ipc::Session saved{session->token, session->expires_at};
  // The fingerprint goes along because the store may change between the last check and this write;
  // a false result is reported as a changed session.
  auto written = session_store_result(
      save_human_session(*config, credential.api_origin, saved, fingerprint, clock));
  if (!written) co_return fail(std::move(written).error());
  if (!*written) co_return fail(changed_during_login());

  Json result = Json::object();
  result["expires_at"] = ipc::format_rfc3339_nanos(session->expires_at);
  result["user"] = serialize_human_profile(session->user);
  // Runs after the save and touches only the printed result, so that neither secret shows up
  // through a profile field.
  redact_json_value(result, std::string_view(grant->device_code));
  redact_json_value(result, std::string_view(session->token));
  co_return DaemonReply(std::move(result));
}

}  // namespace brackwen::cli
