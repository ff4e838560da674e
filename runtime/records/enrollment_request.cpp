/*
 * Turns request text into an `EnrollmentRequest` and back into JSON, with one field list driving
 * both directions. Reading runs from the text to the request and then to its options, and both
 * levels refuse unknown and repeated members. Writing builds a key-sorted object, and the manage
 * form adds its own members to that before encoding.
 */
#include "runtime/records/enrollment_request.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/field_list.h"
#include "local-ipc/json/json_writer.h"

namespace brackwen::records {

using namespace json;
namespace {

constexpr Presence kDefaulted = Presence::kDefaulted;

// The request's one field list: `field(name, presence, member, reader)`.
constexpr auto kRequestFields = [](auto& r, auto&& field) {
  // Row order is also the positional form: `[{},["a"],true,false,"m"]` fills these members from
  // top to bottom, so moving a row changes what an array body means.
  field("options", Presence::kRequired, r.options, read_enrollment_options);
  field("initialFiles", kDefaulted, r.initial_files, list_of(read_text));
  field("initializeRepo", kDefaulted, r.initialize_repo, read_bool);
  field("reuse", kDefaulted, r.reuse, read_bool);
  field("mode", kDefaulted, r.mode, read_text);
};

// Overload resolution prefers this non-template to the template below, so the options go through
// their own table and its omissions.
nlohmann::json json_of(const EnrollmentOptions& options) {
  return write_enrollment_options(options);
}
template <class T>
nlohmann::json json_of(const T& value) {
  return nlohmann::json(value);
}

Result<EnrollmentRequest, Error> enrollment_request_from_json_value(const Json& value) {
  EnrollmentRequest request;
  BRACKWEN_TRY(read_record(value, kStrictRecord, bind_fields(request, kRequestFields)));
  return request;
}

}  // namespace

Result<EnrollmentRequest, Error> read_enrollment_request(std::string_view text) {
  return read_json_text(text, enrollment_request_from_json_value);
}

Result<EnrollmentOptions, Error> read_enrollment_options(const Json& value) {
  EnrollmentOptions o;
  const auto fields = ipc::enrollment_option_fields(o, ipc::OptionRows::kAll);
  BRACKWEN_TRY(read_record(value, kStrictRecord, fields));
  return o;
}

nlohmann::json write_enrollment_options(const EnrollmentOptions& o) {
  nlohmann::json out = nlohmann::json::object();
  for (const ipc::EnrollmentOption& row : ipc::kEnrollmentOptions) {
    if (ipc::left_out_when_written(row, o)) continue;
    if (row.kind == ipc::OptionKind::kText) {
      out[std::string(row.name)] = o.*row.text;
    } else {
      out[std::string(row.name)] = o.*row.flag;
    }
  }
  return out;
}

nlohmann::json write_enrollment_request(const EnrollmentRequest& request) {
  nlohmann::json out = nlohmann::json::object();
  // Presence and reader are ignored here, so members holding defaults are written too, such as
  // `"mode":""`.
  kRequestFields(request, [&out](std::string_view name, Presence, const auto& member, auto) {
    out[std::string(name)] = json_of(member);
  });
  return out;
}

Result<std::string, Error> write_manage_request(const EnrollmentRequest& request,
                                                std::string_view action,
                                                std::optional<Timestamp> publish_before) {
  nlohmann::json document = write_enrollment_request(request);
  document["action"] = action;
  // Without a deadline the member is absent, not null.
  if (publish_before) document["publishBefore"] = format_rfc3339(*publish_before);
  return write_json(document);
}

}  // namespace brackwen::records
