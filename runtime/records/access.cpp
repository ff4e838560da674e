#include "runtime/records/access.h"

namespace brackwen::records {

using namespace json;
namespace {

constexpr RecordRules kStrictNamedOnly{Strictness::kStrict, /*positional=*/false};

Result<AccessTarget::Current, Error> read_current(const Json& value) {
  AccessTarget::Current current;
  const Field fields[] = {{"id", Presence::kRequired, into(current.id, read_text)}};
  BRACKWEN_TRY(read_record(value, kStrictNamedOnly, fields));
  return current;
}

Result<AccessTarget::Expected, Error> read_expected(const Json& value) {
  AccessTarget::Expected expected;
  const Field fields[] = {
      {"id", Presence::kRequired, into(expected.id, read_text)},
      {"connectionId", Presence::kRequired, into(expected.connection_id, read_text)},
      {"expectedRevision", Presence::kRequired, into(expected.expected_revision, read_u64)},
  };
  BRACKWEN_TRY(read_record(value, kStrictNamedOnly, fields));
  return expected;
}

Result<AccessRequest, Error> access_request_from_json_value(const Json& value) {
  AccessRequest request;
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
  if (auto expected = read_expected(value); expected.ok()) {
    return AccessTarget{std::move(expected).value()};
  }
  return fail(read_error(kNoAccessTargetMessage));
}

Result<Prepared, Error> prepared_from_json_value(const Json& value) {
  Prepared prepared;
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
