// The reasons the worker's `manage` command names when it refuses an action
// (exit status 2, the reason as JSON on standard output). The position of a
// kind in the list is its index, by which the managed-Agent routes map it to
// their own error.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "local-ipc/base/result.h"
#include "local-ipc/manage_error_code.h"

namespace brackwen::records {

// One table for both programs: the worker writes these names.
using ManageErrorKind = ipc::ManageErrorCode;
inline constexpr const auto& kManageErrorKindNames = ipc::kManageErrorCodeNames;

// Exact byte comparison. An unknown name is a reading error that lists the
// expected names (and does not quote the one given).
Result<ManageErrorKind, Error> manage_error_kind_from_name(std::string_view name);

}  // namespace brackwen::records
