// Finding the programs that "tolve update" hands the update to: the
// installer script of the installed tolve-init Skill and Node.js. Both run
// with the user's rights, so a file that someone else could have planted or
// changed never counts as found.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace brackwen::cli {

// The installer script inside a tolve-init Skill folder.
inline constexpr std::string_view kInstallerScript = "scripts/install-linux.cjs";
// The build record beside the installed programs can name the Skill folder.
inline constexpr std::string_view kBuildRecordName = "signed-build.json";
// Largest build record read.
inline constexpr std::size_t kMaxBuildRecordBytes = 1 << 20;

// Whether `path` is absolute and names a file only the user or root could
// have placed: every folder from "/" reached without a link and changeable by
// no one else (unless sticky), the file itself a regular file with one link,
// owned by the user or root and writable by no one else.
bool is_trusted_file(const std::filesystem::path& path);

// The installer script of the first usable tolve-init Skill folder: the one
// the build record names ("initSkillDir"), then "skills/tolve-init" in the
// home folder's ".agents", ".claude", ".codex" and ".cursor". A folder is
// usable when it is absolute, holds a regular file SKILL.md (not a link) and
// a trusted installer script.
std::optional<std::filesystem::path> find_init_skill_dir(const std::filesystem::path& build_record,
                                                         const std::filesystem::path& home);

// The first absolute entry of `path_value` (entries split at ":") holding a
// trusted executable regular file "node".
std::optional<std::filesystem::path> find_node(std::string_view path_value);

}  // namespace brackwen::cli
