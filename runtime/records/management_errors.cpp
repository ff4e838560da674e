/*
 * Looks a refusal reason up in the shared name table and returns its enum value; a miss becomes a
 * reading error whose list is built from that same table, so the two cannot drift apart.
 */
#include "runtime/records/management_errors.h"

#include <string>

#include "local-ipc/base/enum_names.h"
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

}  // namespace

Result<ManageErrorKind, Error> manage_error_kind_from_name(std::string_view name) {
  if (auto kind = ipc::enum_of_name<ManageErrorKind>(kManageErrorKindNames, name)) return *kind;
  return fail(read_error("unknown name, expected one of " + expected_names()));
}

}  // namespace brackwen::records
