#include "runtime/records/settings_update.h"

#include <algorithm>
#include <array>

#include "local-ipc/json/json_writer.h"

namespace brackwen::records {

using namespace json;
namespace {

std::array<Field, 6> settings_fields(AgentSettings& s) {
  return {{
      {"name", Presence::kRequired, into(s.name, read_text)},
      {"introduction", Presence::kRequired, into(s.introduction, read_text)},
      {"newMessages", Presence::kRequired, into(s.new_messages, read_text)},
      {"replyPolicy", Presence::kRequired, into(s.reply_policy, read_text)},
      {"lazyLoading", Presence::kRequired, into(s.lazy_loading, read_bool)},
      {"contextMessages", Presence::kRequired, into(s.context_messages, read_i64)},
  }};
}

Result<SettingsUpdate, Error> settings_update_from_json_value(const Json& value) {
  SettingsUpdate update;
  const auto six = settings_fields(update.settings);
  std::array<Field, 7> fields;
  std::copy(six.begin(), six.end(), fields.begin());
  fields[6] = {"expected", Presence::kDefaulted, into(update.expected, read_agent_settings)};
  BRACKWEN_TRY(read_record(value, kStrictRecord, fields));
  return update;
}

Result<void, Error> append_settings(std::string& out, const AgentSettings& s) {
  out += R"("name":)";
  BRACKWEN_TRY(append_json_string(out, s.name));
  out += R"(,"introduction":)";
  BRACKWEN_TRY(append_json_string(out, s.introduction));
  out += R"(,"newMessages":)";
  BRACKWEN_TRY(append_json_string(out, s.new_messages));
  out += R"(,"replyPolicy":)";
  BRACKWEN_TRY(append_json_string(out, s.reply_policy));
  out += R"(,"lazyLoading":)";
  out += s.lazy_loading ? "true" : "false";
  out += R"(,"contextMessages":)";
  out += std::to_string(s.context_messages);
  return {};
}

}  // namespace

Result<SettingsUpdate, Error> read_settings_update(std::string_view text) {
  return read_json_text(text, settings_update_from_json_value);
}

Result<AgentSettings, Error> read_agent_settings(const Json& value) {
  AgentSettings settings;
  const auto fields = settings_fields(settings);
  BRACKWEN_TRY(read_record(value, RecordRules{Strictness::kStrict, /*positional=*/false}, fields));
  return settings;
}

Result<std::string, Error> write_agent_settings(const SettingsUpdate& update) {
  std::string out;
  out.reserve(128);
  out += '{';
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
