/*
 * Decides what to print after an invitation request. finish_topic_invite parses the recipient from
 * the options again and sends the answer to finish_pass when there is one, else to
 * finish_agent_link. Both compare the answer with the request and turn every mismatch into the
 * same unconfirmed error, since the invitation may exist by then. map_invite_error serves the
 * failing side: it replaces the error with fixed wording, and hands on the retry key only where
 * the outcome stays open.
 */
#include "cli/commands/invite_reply.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <vector>

#include "build_config.h"
#include "cli/commands/topic_invite.h"
#include "cli/commands/validators.h"
#include "local-ipc/identifiers.h"
#include "local-ipc/origin.h"
#include "local-ipc/rfc3339.h"

namespace brackwen::cli {

namespace {

constexpr std::string_view kPassIdPrefix = "tpass_";
constexpr std::string_view kPassCodePrefix = "tpc_";
constexpr std::size_t kPassCodeDigits = 64;
constexpr std::string_view kAgentInvitationPrefix = "tinv_";
constexpr std::string_view kLinkMarker = "/invite?code=";
// Bounds the text before it is parsed; a time with nine fraction digits, such as
// "2026-12-17T10:00:00.123456789Z", has exactly 30 characters.
constexpr std::size_t kTimestampLimit = 30;

// The members a printed pass may have. finish_pass has already required each of them by the time
// it compares against this list, so a printed pass has exactly these eight.
constexpr std::array<std::string_view, 8> kPassMembers = {
    "allow_join_request", "created_at", "expires_at", "id", "purpose", "status", "topic_id", "url"};

CliError unconfirmed() { return request_unconfirmed_error(); }

// The pointer refers into the object: it is null for a missing or non-string member, and it must
// not be used after that member is erased.
const std::string* string_member(const Json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

bool string_equals(const Json& object, std::string_view name, std::string_view expected) {
  const std::string* value = string_member(object, name);
  return value && *value == expected;
}

bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_pass_code(std::string_view code) {
  // The length is tested first, which also keeps the substr in range: 4 characters of prefix and
  // 64 digits make 68.
  return code.size() == kPassCodePrefix.size() + kPassCodeDigits &&
         code.starts_with(kPassCodePrefix) && is_lower_hex(code.substr(kPassCodePrefix.size()));
}

// A UTC time as the service writes one: up to 30 characters ending in "Z".
std::optional<ipc::NanoTime> utc_time(const Json& object, std::string_view name) {
  const std::string* text = string_member(object, name);
  // An offset such as "+00:00" is refused even though it means UTC, because only the "Z" form is
  // accepted.
  if (!text || text->empty() || text->size() > kTimestampLimit || !text->ends_with('Z')) {
    return std::nullopt;
  }
  return ipc::parse_rfc3339_nanos(*text);
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A web origin of a service other than the built-in one.
bool is_acceptable_custom_web_origin(std::string_view origin) {
  const auto separator = origin.find("://");
  if (separator == std::string_view::npos) return false;
  const std::string_view scheme = origin.substr(0, separator);
  const std::string_view authority = origin.substr(separator + 3);
  // The slash is not among these characters, so an origin followed by a path fails here; so do
  // user names with "@", queries and fragments.
  const bool plain_chars = std::all_of(authority.begin(), authority.end(), [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']';
  });
  if (!plain_chars) return false;
  if (scheme != "https") {
    // The port is cut off before the comparison, so "localhost:8080" is compared as "localhost".
    const std::string_view host = authority.substr(0, authority.find(':'));
    if (host != "localhost" && host != "127.0.0.1") return false;
  }
  return ipc::normalize_origin(origin).has_value();
}

// Json keeps members in the order they were added, so adding them again by sorted name fixes the
// printed order whatever order the service used. Only the top level is sorted.
Json sorted_object(const Json& object) {
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  std::sort(names.begin(), names.end());
  Json sorted = Json::object();
  for (const std::string& name : names) sorted[name] = object.at(name);
  return sorted;
}

Result<Json, CliError> finish_pass(const Json& reply, std::string_view api_origin,
                                   std::string_view topic_id, const OptionMap& options,
                                   const InviteRecipient& recipient) {
  // The hours are read from the same options as the request, because the expiry can be judged only
  // against what was asked for.
  auto hours = parse_expires_in_hours(options);
  if (!hours) return fail(std::move(hours).error());
  const std::string* id = string_member(reply, "id");
  const std::string* url = string_member(reply, "url");
  const std::string* code = string_member(reply, "code");
  const auto allow_join = reply.find("allow_join_request");
  // The order of the tests matters: id, url and code may be null and are checked before they are
  // dereferenced. The recipient is compared in its parsed form, so " A@B " as typed is confirmed
  // by "a@b" in the answer.
  const bool matches = id && ipc::is_prefixed_hex_id(*id, kPassIdPrefix) &&
                       string_equals(reply, "topic_id", topic_id) &&
                       string_equals(reply, "purpose", options.at("kind")) &&
                       string_equals(reply, recipient.member, recipient.value) &&
                       string_equals(reply, "status", "available") && allow_join != reply.end() &&
                       allow_join->is_boolean() && !allow_join->get<bool>() &&
                       pass_expiry_matches(reply, *hours) && url && code &&
                       is_valid_pass_link(api_origin, *url, *code);
  if (!matches) return fail(unconfirmed());

  // Works on a copy, so the pointers into the reply stay valid while members are erased here.
  Json result = reply;
  // The recipient and the separate code are dropped before the member check below, which would
  // refuse them. The code remains visible as part of the url.
  result.erase(recipient.member);
  result.erase("code");
  // For other recipients a responder member is left in place, and the member check below then
  // refuses the answer.
  if (recipient.member == "guest_name") {
    // Exactly one responder stands for a guest, and it is not printed.
    const std::string* user = string_member(result, "responder_user_id");
    const std::string* agent = string_member(result, "responder_agent_id");
    // The inequality holds when exactly one of the two members is present; the rest requires that
    // one to be a well-formed id of its own kind. Both must be evaluated before the erasures,
    // since user and agent point into result.
    const bool one_responder =
        result.contains("responder_user_id") != result.contains("responder_agent_id") &&
        ((user && is_canonical_user_id(*user)) ||
         (agent && ipc::is_prefixed_hex_id(*agent, ipc::kAgentConnectionPrefix)));
    if (!one_responder) return fail(unconfirmed());
    result.erase("responder_user_id");
    result.erase("responder_agent_id");
  }
  for (auto it = result.begin(); it != result.end(); ++it) {
    if (std::find(kPassMembers.begin(), kPassMembers.end(), it.key()) == kPassMembers.end()) {
      return fail(unconfirmed());
    }
  }
  return sorted_object(result);
}

Result<Json, CliError> finish_agent_link(const Json& reply, std::string_view api_origin,
                                         std::string_view topic_id) {
  const std::string* code = string_member(reply, "code");
  // This answer holds only a code and an expiry, and a size of 2 rules out anything more. The API
  // origin must be the built-in one because the link below is always put on the built-in web
  // origin.
  const bool matches = code && ipc::is_prefixed_hex_id(*code, kAgentInvitationPrefix) &&
                       api_origin == build::kDefaultApiOrigin &&
                       utc_time(reply, "expires_at").has_value() && reply.size() == 2;
  if (!matches) return fail(unconfirmed());
  Json result = Json::object();
  result["expires_at"] = reply.at("expires_at");
  result["kind"] = "agent-link";
  // The topic comes from the request, as the answer does not name one.
  result["topic_id"] = topic_id;
  result["url"] = std::string(build::kDefaultWebOrigin) + "/invite/agent/" + std::string(topic_id) +
                  "/" + *code;
  return result;
}

struct InviteWording {
  std::string_view code;
  std::string_view message;
};

// The 409 refusals the service explains with a code of their own.
constexpr std::array<InviteWording, 5> kConflicts = {{
    {"topic_pass_already_created",
     "The link was already issued and cannot be shown again. Revoke the original pass before "
     "reissuing it."},
    {"topic_agent_invitation_already_created",
     "The Agent invitation was already issued and cannot be shown again."},
    {"idempotency_conflict", "This idempotency key was used for a different request."},
    {"topic_not_open", "The Topic is not open."},
    {"topic_pass_target_unavailable", "The recipient or responder is not eligible for this Topic."},
}};

}  // namespace

bool pass_expiry_matches(const Json& reply, std::uint8_t hours) {
  const auto created = utc_time(reply, "created_at");
  if (!created) return false;
  // A pass without expiry must say so with an explicit null; a missing member is not enough.
  if (hours == 0) {
    const auto expires = reply.find("expires_at");
    return expires != reply.end() && expires->is_null();
  }
  const auto expires = utc_time(reply, "expires_at");
  // The difference must be exact: with 24 hours, "2026-12-17T10:00:00.5Z" needs
  // "2026-12-18T10:00:00.5Z", and one second more fails.
  return expires && *expires - *created == std::chrono::hours(hours);
}

bool is_valid_pass_link(std::string_view api_origin, std::string_view url, std::string_view code) {
  const auto marker = url.find(kLinkMarker);
  if (marker == std::string_view::npos) return false;
  // Everything after the marker must equal the code, so extra query parameters or a fragment at
  // the end are refused.
  if (url.substr(marker + kLinkMarker.size()) != code || !is_pass_code(code)) return false;
  const std::string_view web_origin = url.substr(0, marker);
  if (api_origin == build::kDefaultApiOrigin) return web_origin == build::kDefaultWebOrigin;
  return is_acceptable_custom_web_origin(web_origin);
}

Result<Json, CliError> finish_topic_invite(const Json& reply, std::string_view api_origin,
                                           std::string_view topic_id, const OptionMap& options) {
  // An error here comes from the options; success with no recipient inside means an Agent link.
  auto recipient = parse_invite_kind(options);
  if (!recipient) return fail(std::move(recipient).error());
  if (!reply.is_object()) return fail(unconfirmed());
  if (*recipient) return finish_pass(reply, api_origin, topic_id, options, **recipient);
  return finish_agent_link(reply, api_origin, topic_id);
}

// The exit status picks the group, then HTTP status and code pick the wording within it. A case
// that breaks out of the switch ends as unconfirmed, while the returned errors are built anew and
// carry neither the service's message nor its request id.
CliError map_invite_error(const CliError& error, std::optional<std::string> retry_key) {
  const std::uint16_t status = error.http_status;
  const std::string& code = error.code;
  switch (error.exit_status) {
    case kExitFailure:
      if (status == 406 && code == "format_requires_json") {
        return new_cli_error(kExitFailure, "format_requires_json",
                             "Use --json to create an invitation.");
      }
      break;
    case kExitUsage:
      if (status == 400 && code == "invalid_expires_in_hours") {
        return new_cli_error(kExitUsage, "invalid_expires_in_hours", "Check --expires-in-hours.");
      }
      // Other usage errors share one wording, whatever their code, for example a 422
      // "invalid_request".
      return new_cli_error(kExitUsage, "invalid_topic_pass", "Check the recipient and expiry.");
    case kExitUnauthorized:
      return new_cli_error(kExitUnauthorized, "unauthorized", "Check the saved Human login.");
    case kExitForbidden:
      if (status == 403 && code == "actor_mismatch") return actor_mismatch_error();
      return new_cli_error(kExitForbidden, "forbidden",
                           "Only the Topic owner may issue invitations.");
    case kExitNotFound:
      return new_cli_error(kExitNotFound, "not_found", "The Topic is unavailable.");
    case kExitConflict:
      // The codes count only together with a 409; the same code under a 412 gets the general
      // conflict wording below.
      if (status == 409) {
        for (const InviteWording& conflict : kConflicts) {
          if (code == conflict.code) {
            return new_cli_error(kExitConflict, conflict.code, conflict.message);
          }
        }
      }
      return new_cli_error(kExitConflict, "invite_conflict", "Invite creation was rejected.");
    case kExitUnavailable:
      if (status == 503 && code == "topic_pass_mail_unavailable") {
        return new_cli_error(kExitUnavailable, "topic_pass_mail_unavailable",
                             "Email verification is unavailable.");
      }
      break;
    default:
      break;
  }
  CliError unsure =
      new_cli_error(kExitUnavailable, "request_unconfirmed",
                    "Check whether an invitation was issued. A retry cannot recover a lost link.");
  // Reached, for example, after a 502, a 429 or an unreadable answer. The key goes along because
  // the first request may have taken effect.
  attach_unconfirmed_idempotency_key(unsure, std::move(retry_key));
  return unsure;
}

}  // namespace brackwen::cli
