/*
 * Reads the Daemon's JSON texts into typed records and refuses unknown members. A pause or resume
 * request takes two calls: `parse_manage_request` keeps `options` as source text, which
 * `parse_manage_options` can then read. The readers share one pattern: a local record, a table of
 * rows that write into it, then `read_struct`, with the record returned only on success.
 * `settings_fields` serves both an update and its `expected` settings.
 */
#include "worker/types/manage_request.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/struct_reader.h"
#include "local-ipc/worker_protocol.h"

namespace brackwen::worker::management {
namespace {

using json::Field;
using json::Json;
using json::Presence;
using json::StructShape;

// The order is tied to `manage_action`, which takes index 0 as pause and any other index as
// resume.
constexpr std::string_view kActions[] = {ipc::manage_action_name(ipc::ManageAction::kPause),
                                         ipc::manage_action_name(ipc::ManageAction::kResume)};

// The closed set refuses other names, `Pause` included; `"resume"` and `{"resume":null}` mean the
// same.
Result<ManageAction, Error> manage_action(const Json& value) {
  auto index = json::one_key_enum(value, "ManageAction", kActions, /*closed=*/true);
  if (!index.ok()) return fail(std::move(index).error());
  return *index == 0 ? ManageAction::kPause : ManageAction::kResume;
}

// The six settings, each required, as the Daemon always sends them.
std::vector<Field> settings_fields(managed::Settings& s) {
  // The rows write into `s`, so it must outlive them.
  return {
      {"name", Presence::kRequired, json::into(s.name, json::string_value)},
      {"introduction", Presence::kRequired, json::into(s.introduction, json::string_value)},
      {"newMessages", Presence::kRequired, json::into(s.new_messages, json::string_value)},
      {"replyPolicy", Presence::kRequired, json::into(s.reply_policy, json::string_value)},
      {"lazyLoading", Presence::kRequired, json::into(s.lazy_loading, json::bool_value)},
      {"contextMessages", Presence::kRequired, json::into(s.context_messages, json::i64_value)},
  };
}

// Reads, trims and writes the record again, so member order and outer white space in `name` or
// `introduction` no longer matter: a name of " N " ends as "N".
Result<json::JsonValue, Error> expected_settings(const Json& value) {
  managed::Settings s;
  BRACKWEN_TRY(json::read_struct(value, StructShape{"Expected", true}, settings_fields(s)));
  return json::JsonValue(managed::write_agent_settings_json(managed::trimmed_settings(s)));
}

}  // namespace

Result<Request, Error> parse_manage_request(std::string_view text) {
  // `read_text_document` would not do here, because the `options` row needs both the root and the
  // original text.
  auto document = json::parse_document(text, json::kTextParse);
  if (!document.ok()) return fail(std::move(document).error());
  const Json& root = document->root();
  Request request;
  std::vector<Field> fields = {
      {"action", Presence::kRequired, json::into(request.action, manage_action)},
      json::source_text_field("options", Presence::kRequired, root, text, request.options),
  };
  // Appended last, so in the array form `initialFiles` is element 2, counted from 0.
  const std::vector<Field> setup = manage_setup_fields(request);
  fields.insert(fields.end(), setup.begin(), setup.end());
  BRACKWEN_TRY(json::read_struct(root, StructShape{"Request", true}, fields));
  return request;
}

Result<Options, Error> parse_manage_options(std::string_view text) {
  return json::read_text_document(text, [](const Json& value) -> Result<Options, Error> {
    Options o;
    // `kEveryAction` leaves out `jcode`, `jcodeEnvFile` and `workspaceFull`, which are then
    // refused as unknown.
    const auto fields = ipc::enrollment_option_fields(o, ipc::OptionRows::kEveryAction);
    BRACKWEN_TRY(json::read_struct(value, StructShape{"Options", true}, fields));
    return o;
  });
}

Result<AccessTarget, Error> parse_access_target(std::string_view text) {
  return json::read_text_document(text, [](const Json& value) -> Result<AccessTarget, Error> {
    AccessTarget target;
    const Field fields[] = {
        {"id", Presence::kRequired, json::into(target.id, json::string_value)},
        {"connectionId", Presence::kRequired, json::into(target.connection_id, json::string_value)},
        {"expectedRevision", Presence::kRequired,
         json::into(target.expected_revision, json::u64_value)},
    };
    BRACKWEN_TRY(json::read_struct(value, StructShape{"AccessTarget", true}, fields));
    return target;
  });
}

Result<Update, Error> parse_settings_update(std::string_view text) {
  return json::read_text_document(text, [](const Json& value) -> Result<Update, Error> {
    Update u;
    // `Update` derives from `Settings`, so these rows fill its own members, with no trimming.
    std::vector<Field> fields = settings_fields(u);
    // Absent gives none; null is refused like any other non-record.
    fields.push_back({"expected", Presence::kDefaulted, json::into(u.expected, expected_settings)});
    BRACKWEN_TRY(json::read_struct(value, StructShape{"Update", true}, fields));
    return u;
  });
}

}  // namespace brackwen::worker::management
