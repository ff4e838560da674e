/*
 * Maps a JSON object or array onto a fixed list of declared names, one pointer slot for each, so
 * that callers read by position whichever form was given. The pointers refer into the parsed
 * value, which must outlive them.
 */
#include "llm/record_json.h"

#include <nlohmann/json.hpp>
#include <string>

namespace brackwen::llm {

Error record_error(std::string_view message) { return Error{"invalid_json", std::string(message)}; }

Result<std::vector<const nlohmann::ordered_json*>, Error> record_members(
    const nlohmann::ordered_json& value, std::initializer_list<std::string_view> names,
    std::size_t required) {
  std::vector<const nlohmann::ordered_json*> members(names.size(), nullptr);
  if (value.is_array()) {
    if (value.size() > names.size()) return fail(record_error("too many elements"));
    for (std::size_t i = 0; i < value.size(); ++i) members[i] = &value[i];
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::size_t index = 0;
      // With the names format, base_url, key, the member "key" stops at index 2; an unknown one
      // runs on to 3, the size of the list.
      for (const auto name : names) {
        if (name == it.key()) break;
        ++index;
      }
      if (index == names.size()) return fail(record_error("undeclared member"));
      members[index] = &it.value();
    }
  } else {
    return fail(record_error("expected an object or an array"));
  }
  // A member given as JSON null has a non-null pointer and so counts as present.
  for (std::size_t i = 0; i < required && i < members.size(); ++i) {
    if (members[i] == nullptr) return fail(record_error("missing member"));
  }
  return members;
}

}  // namespace brackwen::llm
