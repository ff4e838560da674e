// Small lookups on parsed peer JSON shared by the chat translations.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace brackwen::llm {

// The member `name` of `value`, or null when `value` is not an object or has
// no such member.
inline nlohmann::json* find_member(nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

inline const nlohmann::json* find_member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// The string held by `value`, or null when it is absent or of another kind.
inline std::string* as_string(nlohmann::json* value) {
  return value != nullptr && value->is_string() ? value->get_ptr<std::string*>() : nullptr;
}

inline const std::string* as_string(const nlohmann::json* value) {
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

inline bool is_string_equal(const nlohmann::json* value, std::string_view expected) {
  const std::string* text = as_string(value);
  return text != nullptr && *text == expected;
}

inline bool is_absent_or_null(const nlohmann::json* value) {
  return value == nullptr || value->is_null();
}

}  // namespace brackwen::llm
