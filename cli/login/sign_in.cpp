/*
 * Turns the JSON replies of a sign-in into records, and prepares the query text and web addresses
 * that go out. Reply bodies first pass one strict check that demands an object of limited depth,
 * then are read member by member; a failure at any point gives the same invalid response error and
 * no partial record. Web addresses are taken apart, checked and put together again, and it is this
 * rebuilt text, not the input, that is handed to the opener.
 */
#include "cli/login/sign_in.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cctype>

#include "cli/login/members.h"
#include "local-ipc/json_strict.h"
#include "local-ipc/net/form_query.h"
#include "local-ipc/platform/detached_process.h"
#include "local-ipc/rfc3339.h"

namespace brackwen::cli {

namespace {

constexpr std::size_t kMaxRecordNesting = 128;

// Scalars count 0 and each object or array adds 1, even an empty one: {} is 1 and {"a":[1]} is 2.
std::size_t nesting(const Json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const Json& child : value) deepest = std::max(deepest, nesting(child));
  return deepest + 1;
}

std::optional<Json> parse_record(std::string_view body) {
  auto parsed = ipc::parse_json_strict(body);
  // The order matters, since the parsed value may be looked at only after the parse succeeded. A
  // depth of 128 passes and 129 does not.
  if (!parsed || !parsed->is_object() || nesting(*parsed) > kMaxRecordNesting) return std::nullopt;
  return std::move(parsed).value();
}

RecordResult<HumanProfile> profile_from(const Json& value) {
  if (!value.is_object()) return fail(invalid_response_error());
  HumanProfile profile;
  if (!read_text_member(value, "id", profile.id, true) ||
      !read_text_member(value, "display_name", profile.display_name, true) ||
      !read_text_member(value, "email", profile.email, true) ||
      !read_text_member(value, "status", profile.status, true)) {
    return fail(invalid_response_error());
  }
  const auto avatar = value.find("avatar_url");
  // An absent avatar and a null one both leave the field unset, but a value of another type fails
  // the whole profile.
  if (avatar != value.end() && !avatar->is_null()) {
    if (!avatar->is_string()) return fail(invalid_response_error());
    profile.avatar_url = avatar->get<std::string>();
  }
  return profile;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, which a plain char above 127 can
  // be, hence the detour through unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

RecordResult<Grant> parse_device_grant_json(std::string_view body) {
  auto value = parse_record(body);
  if (!value) return fail(invalid_response_error());
  Grant grant;
  // The chain stops at the first member that cannot be read, and the half-filled grant is
  // discarded with the return.
  if (!read_text_member(*value, "device_code", grant.device_code, true) ||
      !read_text_member(*value, "user_code", grant.user_code, true) ||
      !read_text_member(*value, "verification_uri", grant.verification_uri, true) ||
      !read_count_member(*value, "expires_in", grant.expires_in, true) ||
      !read_count_member(*value, "interval", grant.interval, true)) {
    return fail(invalid_response_error());
  }
  return grant;
}

RecordResult<DeviceSession> parse_device_session_json(std::string_view body) {
  auto value = parse_record(body);
  if (!value) return fail(invalid_response_error());
  DeviceSession session;
  std::string expires_at;
  if (!read_text_member(*value, "token", session.token, true) ||
      !read_text_member(*value, "expires_at", expires_at, true)) {
    return fail(invalid_response_error());
  }
  // The time is read as text first and converted here, so a string that is present but not a valid
  // time fails just like a missing one.
  auto instant = ipc::parse_rfc3339_nanos(expires_at);
  if (!instant) return fail(invalid_response_error());
  session.expires_at = *instant;
  const auto user = value->find("user");
  // Unlike the avatar inside it, the user is required; a session without one is refused even if
  // its token and time are good.
  if (user == value->end()) return fail(invalid_response_error());
  auto profile = profile_from(*user);
  if (!profile) return fail(invalid_response_error());
  session.user = std::move(profile).value();
  return session;
}

Json serialize_human_profile(const HumanProfile& profile) {
  Json out = Json::object();
  out["id"] = profile.id;
  out["display_name"] = profile.display_name;
  out["email"] = profile.email;
  out["status"] = profile.status;
  // An unset avatar is left out rather than written as null, so a profile read with a null avatar
  // is written without that key.
  if (profile.avatar_url) out["avatar_url"] = *profile.avatar_url;
  return out;
}

std::string serialize_query_pairs(const std::map<std::string, std::string>& options) {
  static constexpr std::string_view kPageOptions[] = {"before", "cursor", "kind", "latest",
                                                      "limit"};
  std::string query;
  // The map iterates in name order, so equal options give equal text. Names outside the list and
  // empty values are skipped silently: limit=20, an empty cursor and an unknown x give "limit=20".
  for (const auto& [name, value] : options) {
    if (value.empty() || std::find(std::begin(kPageOptions), std::end(kPageOptions), name) ==
                             std::end(kPageOptions)) {
      continue;
    }
    if (!query.empty()) query += '&';
    query += net::form_encode(name) + "=" + net::form_encode(value);
  }
  return query;
}

std::optional<std::string> browser_url(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  // Schemes are case-insensitive, so lowering comes before the comparison and HTTPS is accepted.
  const std::string scheme = lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (parsed->has_userinfo() || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return std::nullopt;
  }
  std::string out = scheme + "://";
  out += lower(parsed->encoded_host_address());
  const std::string port(parsed->port());
  const bool default_port =
      (scheme == "http" && port == "80") || (scheme == "https" && port == "443");
  if (parsed->has_port() && !port.empty() && !default_port) out += ":" + port;
  const std::string path(parsed->encoded_path());
  // An empty path is written as "/", so both spellings of a site's root give the same text.
  out += path.empty() ? "/" : path;
  if (parsed->has_query()) out += "?" + std::string(parsed->encoded_query());
  if (parsed->has_fragment()) out += "#" + std::string(parsed->encoded_fragment());
  return out;
}

bool open_url_in_browser(std::string_view url, const std::filesystem::path& opener) {
  auto normalised = browser_url(url);
  if (!normalised) return false;
  // True means that the opener was launched, not that a page was shown.
  return ipc::launch_detached(opener, *normalised).ok();
}

}  // namespace brackwen::cli
