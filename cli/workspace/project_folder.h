// Which folder may serve as an Agent's project: the main folder of an
// ordinary Git project, never a drive root, the home folder or a folder
// above it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/output/cli_error.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

// The canonical project folder for `path` as typed (relative to the current
// directory): the folder itself, or with `search_upward` the nearest folder
// at or above it that holds a real ".git" directory.
Result<std::string, CliError> check_project_folder(std::string_view path, bool search_upward);

// Whether `inner` is `outer` or lies below it, compared name by name (both
// absolute and canonical).
bool path_is_at_or_below(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The absolute path with every link resolved; none when it cannot be
// resolved.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Valid UTF-8 with no C0 control, DEL or C1 control: a path that may be sent
// or printed.
bool is_printable_path(std::string_view path);

}  // namespace brackwen::cli
