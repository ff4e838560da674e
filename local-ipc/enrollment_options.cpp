/*
 * Turns the option table into JSON reader fields bound to one EnrollmentOptions, and decides which
 * rows a writer leaves out. Reading stores values through each row's member pointer, so the
 * options object must outlive the use of its fields.
 */
#include "local-ipc/enrollment_options.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/struct_reader.h"

namespace brackwen::ipc {
namespace {

// A value of the wrong type keeps bool_value's own error; a well-formed false gets the custom
// message.
Result<bool, Error> true_flag(const json::Json& value) {
  auto flag = json::bool_value(value);
  if (!flag.ok()) return fail(std::move(flag).error());
  if (!*flag) return fail(json::custom_fault(std::string(kWorkspaceFullFalseMessage)));
  return true;
}

json::Field field_of(const EnrollmentOption& row, EnrollmentOptions& options) {
  constexpr json::Presence kDefaulted = json::Presence::kDefaulted;
  // Without a default label, a compiler can warn when a new kind has no case.
  switch (row.kind) {
    case OptionKind::kText:
      return {row.name, kDefaulted, json::into(options.*row.text, json::string_value)};
    case OptionKind::kFlag:
      return {row.name, kDefaulted, json::into(options.*row.flag, json::bool_value)};
    case OptionKind::kTrueFlag:
      return {row.name, kDefaulted, json::into(options.*row.flag, true_flag)};
  }
  return {};
}

}  // namespace

std::vector<json::Field> enrollment_option_fields(EnrollmentOptions& options, OptionRows rows) {
  std::vector<json::Field> fields;
  for (const EnrollmentOption& row : kEnrollmentOptions) {
    if (rows == OptionRows::kEveryAction && !row.every_action) continue;
    fields.push_back(field_of(row, options));
  }
  return fields;
}

bool left_out_when_written(const EnrollmentOption& row, const EnrollmentOptions& options) {
  // These rows are written even when empty or false.
  if (row.every_action) return false;
  return row.kind == OptionKind::kText ? (options.*row.text).empty() : !(options.*row.flag);
}

}  // namespace brackwen::ipc
