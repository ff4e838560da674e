/*
 * Reads a settings change from JSON and writes it back in one fixed form, with a single field list
 * driving both directions. For reading, `bind_fields` turns the list into a table for
 * `read_record`; for writing, `append_settings` calls the list with a lambda that ignores presence
 * and reader and emits name and value. The optional `expected` settings take the same two paths as
 * a nested object.
 */
#include "runtime/records/settings_update.h"

#include <cstdint>
#include <string>
#include <vector>

#include "local-ipc/json/field_list.h"
#include "local-ipc/json/json_writer.h"

namespace brackwen::records {

using namespace json;
namespace {

// The six settings' one field list: `field(name, presence, member, reader)`.
constexpr auto kSettingsFields = [](auto& s, auto&& field) {
  // This order is both the order written and the positions of the array form, so moving a line
  // changes both.
  field("name", Presence::kRequired, s.name, read_text);
  field("introduction", Presence::kRequired, s.introduction, read_text);
  field("newMessages", Presence::kRequired, s.new_messages, read_text);
  field("replyPolicy", Presence::kRequired, s.reply_policy, read_text);
  field("lazyLoading", Presence::kRequired, s.lazy_loading, read_bool);
  field("contextMessages", Presence::kRequired, s.context_messages, read_i64);
};

Result<SettingsUpdate, Error> settings_update_from_json_value(const Json& value) {
  SettingsUpdate update;
  std::vector<Field> fields = bind_fields(update.settings, kSettingsFields);
  // Added last, so in the array form it is the optional seventh element.
  fields.push_back({"expected", Presence::kDefaulted, into(update.expected, read_agent_settings)});
  BRACKWEN_TRY(read_record(value, kStrictRecord, fields));
  return update;
}

Result<void, Error> append_value(std::string& out, const std::string& text) {
  return append_json_string(out, text);
}
Result<void, Error> append_value(std::string& out, bool flag) {
  out += flag ? "true" : "false";
  return {};
}
Result<void, Error> append_value(std::string& out, std::int64_t number) {
  out += std::to_string(number);
  return {};
}

Result<void, Error> append_settings(std::string& out, const AgentSettings& s) {
  Result<void, Error> written;
  bool first = true;
  kSettingsFields(s, [&](std::string_view name, Presence, const auto& member, auto) {
    // The list cannot be left early, so after a failed write the remaining calls do nothing;
    // otherwise a later success would overwrite the error.
    if (!written.ok()) return;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += name;
    out += "\":";
    written = append_value(out, member);
  });
  return written;
}

}  // namespace

Result<SettingsUpdate, Error> read_settings_update(std::string_view text) {
  return read_json_text(text, settings_update_from_json_value);
}

Result<AgentSettings, Error> read_agent_settings(const Json& value) {
  AgentSettings settings;
  BRACKWEN_TRY(read_record(value, RecordRules{Strictness::kStrict, /*positional=*/false},
                           bind_fields(settings, kSettingsFields)));
  return settings;
}

Result<std::string, Error> write_agent_settings(const SettingsUpdate& update) {
  std::string out;
  out.reserve(128);
  out += '{';
  // `append_settings` writes the members without braces, which lets `expected` follow inside the
  // same object.
  BRACKWEN_TRY(append_settings(out, update.settings));
  if (update.expected) {
    out += R"(,"expected":{)";
    BRACKWEN_TRY(append_settings(out, *update.expected));
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace brackwen::records
