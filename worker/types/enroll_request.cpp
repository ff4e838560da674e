/*
 * Turns the text of an enrolment request into a `Request`, and the options inside it into
 * `Options`, in two separate passes. The first pass keeps `options` only as source text, so an
 * unknown or mistyped option shows up when the caller hands that text to `parse_enroll_options`.
 */
#include "worker/types/enroll_request.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/struct_reader.h"

namespace brackwen::worker::enroll {
namespace {

using json::Field;
using json::Json;
using json::Presence;

Result<json::Timestamp, Error> publish_before(const Json& value) {
  return json::timestamp_value(value, json::kWireTimestamp, kTimestampMessage);
}

}  // namespace

Result<Request, Error> parse_enroll_request(std::string_view text) {
  auto document = json::parse_document(text, json::kTextParse);
  if (!document.ok()) return fail(std::move(document).error());
  const Json& root = document->root();
  Request request;
  // A vector, since the setup rows are appended below. The rows write straight into `request`,
  // which therefore has to stay in place until `read_struct` returns.
  std::vector<Field> fields = {
      {"action", Presence::kRequired, json::into(request.action, json::string_value)},
      json::source_text_field("options", Presence::kRequired, root, text, request.options),
      {"publishBefore", Presence::kOptional, json::into(request.publish_before, publish_before)},
  };
  const std::vector<Field> setup = manage_setup_fields(request);
  fields.insert(fields.end(), setup.begin(), setup.end());
  BRACKWEN_TRY(json::read_struct(root, json::StructShape{"Request", true}, fields));
  return request;
}

Result<Options, Error> parse_enroll_options(std::string_view text) {
  return json::read_text_document(text, [](const Json& value) -> Result<Options, Error> {
    Options o;
    const auto fields = ipc::enrollment_option_fields(o, ipc::OptionRows::kAll);
    BRACKWEN_TRY(json::read_struct(value, json::StructShape{"Options", true}, fields));
    return o;
  });
}

}  // namespace brackwen::worker::enroll
