// Who a bearer credential belongs to and what it may do, as the remote service
// tells it: the principal of GET /v1/agent/status (`Identity`, `Actor`), an
// Agent connection's grant and pages of them, and the realtime ticket. All
// records are tolerant; what the values must satisfy is checked by callers.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"
#include "local-ipc/json/timestamp.h"

namespace brackwen::records {

struct IdentityActor {
  std::string type;      // "human" or "agent", not checked here
  std::string id;        // "usr_" or "agtc_", not checked here
  std::string topic_id;  // empty when absent

  bool operator==(const IdentityActor&) const = default;
};

struct Identity {
  IdentityActor actor;

  bool operator==(const Identity&) const = default;
};

struct Actor {
  std::string type;
  std::string id;
  std::optional<std::string> topic_id;
  std::optional<std::vector<std::string>> scopes;

  bool operator==(const Actor&) const = default;
};

struct GrantDevice {
  std::string id;  // "dev_"

  bool operator==(const GrantDevice&) const = default;
};

struct Grant {
  std::string id;                         // "agtc_"
  std::optional<std::string> revoked_at;  // presence alone marks a revoked grant
  std::optional<json::Timestamp> expires_at;
  std::string topic_id;
  std::vector<std::string> scopes;
  std::optional<GrantDevice> device;

  bool operator==(const Grant&) const = default;
};

struct GrantPage {
  std::vector<Grant> items;
  bool has_more = false;
  std::string next_cursor;

  bool operator==(const GrantPage&) const = default;
};

struct Ticket {
  std::string url;
  std::string token;  // a credential: never into errors or diagnostics
  std::string channel;
  json::Timestamp expires_at;

  bool operator==(const Ticket&) const = default;
};

Result<Identity, Error> read_identity(std::string_view text);
Result<Identity, Error> identity_from_json_value(const json::Json& value);
Result<IdentityActor, Error> identity_actor_from_json_value(const json::Json& value);

Result<Actor, Error> read_actor(std::string_view text);
Result<Actor, Error> actor_from_json_value(const json::Json& value);
// The form the projection store keeps: compact, members in declaration order,
// the two optional ones only when present. Fails only on text that is not
// UTF-8.
Result<std::string, Error> write_actor(const Actor& actor);

Result<Grant, Error> read_grant(std::string_view text);
Result<Grant, Error> grant_from_json_value(const json::Json& value);
// The six fields of `Grant` bound to `grant`, in declaration order, for the
// records that carry a grant's members in their own object.
std::array<json::Field, 6> grant_fields(Grant& grant);

Result<GrantDevice, Error> read_grant_device(std::string_view text);
Result<GrantDevice, Error> grant_device_from_json_value(const json::Json& value);

Result<GrantPage, Error> read_grant_page(std::string_view text);

Result<Ticket, Error> read_ticket(std::string_view text);

}  // namespace brackwen::records
