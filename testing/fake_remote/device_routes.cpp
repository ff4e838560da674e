// Device sign-in: a client asks for a grant, shows its code to the user and
// polls until a test approves the grant for a user (the control API stands
// in for the browser page), then gets a new Human credential.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "local-ipc/json_strict.h"
#include "testing/fake_remote/records.h"
#include "testing/fake_remote/router.h"

namespace brackwen::fake_remote {

namespace {

constexpr std::int64_t kGrantExpiresIn = 120;
constexpr std::int64_t kGrantInterval = 1;
constexpr std::int64_t kSessionSeconds = 30 * 24 * 3600;

// `prefix` followed by 43 URL-safe characters that tell `number` apart.
std::string credential(std::string_view prefix, std::string_view tag, std::uint64_t number) {
  // Twenty digits hold the largest 64-bit number, so bodies with the same tag never collide. With
  // "device" the body has 26 characters and gets 17 of filler; a tag longer than 23 would make the
  // filler count wrap around.
  std::string body = fmt::format("{}{:0>20}", tag, number);
  body.append(43 - body.size(), 'A');
  return std::string(prefix) + body;
}

std::string user_code(std::uint64_t number) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string code = "WDJB-";
  // Takes four groups of 5 bits, highest first. Number 33 is 1 * 32 + 1 and gives "WDJB-AABB".
  // Codes repeat after 1,048,576 numbers.
  for (int i = 3; i >= 0; --i) code += kAlphabet[(number >> (5 * i)) & 31];
  return code;
}

Response start_grant(RouteContext& c) {
  FakeState& state = c.state;
  const std::uint64_t number = state.next_id++;
  DeviceGrant grant;
  grant.device_code = credential(build::kDeviceCodePrefix, "device", number);
  grant.user_code = user_code(number);
  grant.expires_at = time_after(kGrantExpiresIn);
  Json answer = Json::object();
  answer["device_code"] = grant.device_code;
  answer["user_code"] = grant.user_code;
  answer["verification_uri"] = state.origin + "/device";
  answer["expires_in"] = kGrantExpiresIn;
  answer["interval"] = kGrantInterval;
  // The prepared replacement serves one grant only and is cleared even if it could not be used. It
  // changes what the client is told, not the lapse time already stored in the grant.
  if (!state.next_grant.empty()) {
    auto replaced = ipc::parse_json_strict(state.next_grant);
    if (replaced && replaced->is_object()) {
      for (const auto& [key, value] : replaced->items()) answer[key] = value;
    }
    state.next_grant.clear();
  }
  // The grant the client polls with is the one it was told.
  if (answer["device_code"].is_string()) grant.device_code = answer["device_code"];
  state.device_grants[grant.device_code] = grant;
  return json_reply(201, answer.dump());
}

Response poll_grant(RouteContext& c) {
  FakeState& state = c.state;
  auto parsed = ipc::parse_json_strict(c.request.body);
  // A malformed body gets no reply of its own: the code stays empty and goes through the same
  // lookup as any other.
  std::string code;
  if (parsed && parsed->is_object() && parsed->contains("device_code") &&
      (*parsed)["device_code"].is_string()) {
    code = (*parsed)["device_code"];
  }
  const auto found = state.device_grants.find(code);
  // Lapse is checked before approval, so an approved grant that was not collected in time is
  // refused too.
  if (found == state.device_grants.end() || time_before(found->second.expires_at, now_text())) {
    return error_reply(400, "invalid_device_code", "The device code is unknown or has lapsed.");
  }
  if (found->second.approved_user.empty()) {
    return error_reply(428, "authorization_pending", "The user has not approved the sign-in yet.");
  }
  // The approval route accepts only known users, which at() relies on. The reference points into
  // users, so it stays valid when the grant is erased.
  const User& user = state.users.at(found->second.approved_user);
  // Erasing the grant makes the code single-use; polling again with it gets the 400 above.
  state.device_grants.erase(found);
  // Grants and tokens draw on the same counter, so each sign-in yields a different token.
  const std::string token = credential(build::kHumanTokenPrefix, "signin", state.next_id++);
  state.tokens[token] = Principal{PrincipalKind::human, user.id};
  Json profile = Json::object();
  profile["id"] = user.id;
  profile["display_name"] = user.name;
  profile["email"] = user.email;
  profile["status"] = user.status;
  profile["avatar_url"] = nullptr;
  Json answer = Json::object();
  answer["token"] = token;
  answer["expires_at"] = time_after(kSessionSeconds);
  answer["user"] = std::move(profile);
  Response response = json_reply(200, answer.dump());
  response.set_header("x-brackwen-actor", "human");
  return response;
}

}  // namespace

void add_device_routes(Router& router) {
  router.add("POST", "/v1/auth/device", Access::anyone, start_grant);
  router.add("POST", "/v1/auth/device/token", Access::anyone, poll_grant);
  // {"user": "usr_…"}: every pending grant is approved for that user.
  router.add("POST", "/__fake/device/approve", Access::control, [](RouteContext& c) {
    auto parsed = ipc::parse_json_strict(c.request.body);
    if (!parsed || !parsed->is_object() || !parsed->contains("user") ||
        !(*parsed)["user"].is_string() || !c.state.users.contains((*parsed)["user"])) {
      return error_reply(400, "invalid_seed", "Name a seeded user in \"user\".");
    }
    // Grants already approved keep their user, so tests can approve several sign-ins for different
    // users one after another. Grants started later are not affected.
    for (auto& [code, grant] : c.state.device_grants) {
      if (grant.approved_user.empty()) grant.approved_user = (*parsed)["user"];
    }
    return no_content();
  });
  // A JSON object whose members replace those of the next grant answer.
  router.add("POST", "/__fake/device/next-grant", Access::control, [](RouteContext& c) {
    auto parsed = ipc::parse_json_strict(c.request.body);
    if (!parsed || !parsed->is_object()) {
      return error_reply(400, "invalid_seed", "The body must be a JSON object.");
    }
    // The text is kept as received and parsed again by start_grant. A second request before the
    // next grant replaces the first.
    c.state.next_grant = c.request.body;
    return no_content();
  });
}

}  // namespace brackwen::fake_remote
