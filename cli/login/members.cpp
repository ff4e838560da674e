/*
 * Looks up single members of a JSON object and copies a value out only when its type fits;
 * otherwise `out` keeps what it held.
 */
#include "cli/login/members.h"

namespace brackwen::cli {

// The pointer leads into `object` and is good only while that lives unchanged.
const Json* find_member(const Json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

bool read_text_member(const Json& object, const char* name, std::string& out, bool required) {
  const Json* value = find_member(object, name);
  if (value == nullptr) return !required;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool read_optional_text_member(const Json& object, const char* name,
                               std::optional<std::string>& out) {
  const Json* value = find_member(object, name);
  // Null counts as missing here, while read_text_member fails on it.
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool read_count_member(const Json& object, const char* name, std::uint64_t& out, bool required) {
  const Json* value = find_member(object, name);
  if (value == nullptr) return !required;
  // -1 and 2.0 are other kinds of number and fail.
  if (!value->is_number_unsigned()) return false;
  out = value->get<std::uint64_t>();
  return true;
}

}  // namespace brackwen::cli
