/*
 * Trims settings and writes them as JSON, so that settings differing only in outer white space can
 * give the same object.
 */
#include "worker/types/managed_entry.h"

#include <nlohmann/json.hpp>

#include "local-ipc/unicode_class.h"

namespace brackwen::worker::managed {

Settings trimmed_settings(Settings settings) {
  settings.name = std::string(ipc::trim_white_space(settings.name));
  settings.introduction = std::string(ipc::trim_white_space(settings.introduction));
  return settings;
}

// Does not trim, so a caller wanting the compared form passes the result of `trimmed_settings`, as
// `expected_settings` does.
json::Json write_agent_settings_json(const Settings& s) {
  json::Json object = json::Json::object();
  object["contextMessages"] = s.context_messages;
  object["introduction"] = s.introduction;
  object["lazyLoading"] = s.lazy_loading;
  object["name"] = s.name;
  object["newMessages"] = s.new_messages;
  object["replyPolicy"] = s.reply_policy;
  return object;
}

}  // namespace brackwen::worker::managed
