/*
 * Reads access requests and the worker's prepared answer from JSON, and writes the worker's access
 * request. Each reader fills a local record through fields bound to its members and returns it
 * only once read_record has succeeded, so a failure never yields a half-filled record.
 * read_access_request parses the text and passes "options" on to read_access_target, which picks
 * the form. One field list serves both reading and writing of the Expected form, so the two
 * directions can't drift apart in their names.
 */
#include "runtime/records/access.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/field_list.h"
#include "local-ipc/json/json_writer.h"
#include "local-ipc/worker_protocol.h"

namespace brackwen::records {

using namespace json;
namespace {

// Strictness is what tells the two forms apart: an undeclared "connectionId" makes Current fail.
// With the positional form off, ["a1"] is no target.
constexpr RecordRules kStrictNamedOnly{Strictness::kStrict, /*positional=*/false};

Result<AccessTarget::Current, Error> read_current(const Json& value) {
  AccessTarget::Current current;
  const Field fields[] = {{"id", Presence::kRequired, into(current.id, read_text)}};
  BRACKWEN_TRY(read_record(value, kStrictNamedOnly, fields));
  return current;
}

// The one field list of the Expected form, which is also the options of the
// worker's access request: `field(name, presence, member, reader)`.
constexpr auto kExpectedFields = [](auto& e, auto&& field) {
  field("id", Presence::kRequired, e.id, read_text);
  field("connectionId", Presence::kRequired, e.connection_id, read_text);
  field("expectedRevision", Presence::kRequired, e.expected_revision, read_u64);
};

Result<AccessTarget::Expected, Error> read_expected(const Json& value) {
  AccessTarget::Expected expected;
  BRACKWEN_TRY(read_record(value, kStrictNamedOnly, bind_fields(expected, kExpectedFields)));
  return expected;
}

Result<AccessRequest, Error> access_request_from_json_value(const Json& value) {
  AccessRequest request;
  // The order matters, as this record may also come as an array: [{"id":"a1"},"read"].
  const Field fields[] = {
      {"options", Presence::kRequired, into(request.options, read_access_target)},
      {"mode", Presence::kRequired, into(request.mode, read_text)},
  };
  BRACKWEN_TRY(read_record(value, kStrictRecord, fields));
  return request;
}

}  // namespace

Result<AccessRequest, Error> read_access_request(std::string_view text) {
  return read_json_text(text, access_request_from_json_value);
}

Result<AccessTarget, Error> read_access_target(const Json& value) {
  // The value from the text still holds repeated names, so a repeated "id"
  // fails both attempts.
  if (auto current = read_current(value); current.ok()) {
    return AccessTarget{std::move(current).value()};
  }
  // {"id":"a1","connectionId":"c","expectedRevision":7} gets here because Current refuses the two
  // extra names. Without "expectedRevision" it fails here as well.
  if (auto expected = read_expected(value); expected.ok()) {
    return AccessTarget{std::move(expected).value()};
  }
  return fail(read_error(kNoAccessTargetMessage));
}

Result<std::string, Error> write_manage_access(const AccessTarget::Expected& target,
                                               std::string_view mode, Timestamp publish_before) {
  nlohmann::json options = nlohmann::json::object();
  kExpectedFields(target, [&options](std::string_view name, Presence, const auto& member, auto) {
    options[std::string(name)] = member;
  });
  // nlohmann::json sorts object members by name, so the order of these assignments doesn't show in
  // the output.
  nlohmann::json document = nlohmann::json::object();
  document["action"] = std::string(ipc::manage_action_name(ipc::ManageAction::kAccess));
  document["mode"] = mode;
  document["options"] = std::move(options);
  document["publishBefore"] = format_rfc3339(publish_before);
  return write_json(document);
}

Result<Prepared, Error> prepared_from_json_value(const Json& value) {
  Prepared prepared;
  // An array is matched in this order: ["a1","/r","/s","main"] fills the first four and leaves the
  // defaulted members at their initial values. Defaulted covers absence only; null is refused.
  const Field fields[] = {
      {"id", Presence::kRequired, into(prepared.id, read_text)},
      {"repo", Presence::kRequired, into(prepared.repo, read_path)},
      {"stateDir", Presence::kRequired, into(prepared.state_dir, read_path)},
      {"baseline", Presence::kRequired, into(prepared.baseline, read_text)},
      {"connectionId", Presence::kDefaulted, into(prepared.connection_id, read_text)},
      {"deviceId", Presence::kDefaulted, into(prepared.device_id, read_text)},
      {"enrollmentPending", Presence::kDefaulted, into(prepared.enrollment_pending, read_bool)},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return prepared;
}

}  // namespace brackwen::records
