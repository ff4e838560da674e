#include "runtime/records/management_errors.h"

#include <nlohmann/json.hpp>
#include <string>

#include "local-ipc/json/json_reader.h"

namespace brackwen::records {

using namespace json;
namespace {

std::string expected_names() {
  std::string out;
  for (std::string_view name : kManageErrorKindNames) {
    if (!out.empty()) out += ", ";
    out += '`';
    out += name;
    out += '`';
  }
  return out;
}

Result<ManageErrorKind, Error> manage_error_kind_from_json_value(const Json& value) {
  if (value.is_string()) return manage_error_kind_from_name(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // The parse keeps repeated names, so a second member of the same name
    // counts as a second member.
    const auto& members = value.get_ref<const Json::object_t&>();
    if (members.size() != 1) return fail(read_error("expected exactly one member"));
    const auto& [name, member] = *members.begin();
    if (!member.is_null()) return fail(at_member(read_error("expected null"), name));
    return manage_error_kind_from_name(name);
  }
  return fail(read_error("expected a string or an object of one member"));
}

}  // namespace

Result<ManageErrorKind, Error> read_manage_error_kind(std::string_view text) {
  return read_json_text(text, manage_error_kind_from_json_value);
}

Result<ManageErrorKind, Error> manage_error_kind_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kManageErrorKindNames.size(); ++i) {
    if (kManageErrorKindNames[i] == name) return static_cast<ManageErrorKind>(i);
  }
  return fail(read_error("unknown name, expected one of " + expected_names()));
}

}  // namespace brackwen::records
