/*
 * Tries candidate folders in a fixed order and returns the first path that passes every check,
 * once for the installer script and once for Node. Both searches end in open_trusted_file, and a
 * candidate that fails any step is passed over without an error. Descriptors opened for checking
 * close on return, so callers receive only a path.
 */
#include "cli/update/installer_discovery.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "local-ipc/json_strict.h"
#include "local-ipc/platform/checked_dir.h"
#include "local-ipc/platform/dir_entries.h"
#include "local-ipc/platform/fd_io.h"
#include "local-ipc/platform/file_status.h"
#include "local-ipc/platform/regular_file.h"

namespace brackwen::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> kToolFolders = {".agents", ".claude", ".codex",
                                                          ".cursor"};

std::optional<ipc::UniqueFd> open_trusted_file(const fs::path& path) {
  // A path ending in "/", such as "/a/b/", has no file name and is refused here.
  if (!path.is_absolute() || !path.has_filename()) return std::nullopt;
  auto dir = ipc::open_checked_dir(path.parent_path());
  if (!dir) return std::nullopt;
  auto file = ipc::open_pinnable_file(*dir, path.filename().string());
  if (!file) return std::nullopt;
  return std::move(file).value();
}

// The Skill folder the build record names, when the record can be read.
std::optional<fs::path> recorded_skill_dir(const fs::path& build_record) {
  auto file = ipc::open_regular_file(build_record.native());
  if (!file) return std::nullopt;
  // Asks for one byte more than the limit, so that a record of exactly 1048576 bytes passes and a
  // longer one shows itself without being read whole.
  auto bytes = ipc::read_up_to(file->fd.get(), kMaxBuildRecordBytes + 1);
  if (!bytes || bytes->size() > kMaxBuildRecordBytes) return std::nullopt;
  auto record = ipc::parse_json_strict(*bytes);
  if (!record || !record->is_object()) return std::nullopt;
  auto dir = record->find("initSkillDir");
  if (dir == record->end() || !dir->is_string()) return std::nullopt;
  return fs::path(dir->get<std::string>());
}

std::optional<fs::path> usable_installer(const fs::path& skill_dir) {
  if (!skill_dir.is_absolute()) return std::nullopt;
  auto dir = ipc::open_checked_dir(skill_dir);
  if (!dir) return std::nullopt;
  auto skill = ipc::examine_entry_at(dir->fd(), "SKILL.md");
  if (!skill || *skill != ipc::EntryKind::kRegular) return std::nullopt;
  fs::path script = skill_dir / kInstallerScript;
  if (!is_trusted_file(script)) return std::nullopt;
  return script;
}

}  // namespace

bool is_trusted_file(const fs::path& path) { return open_trusted_file(path).has_value(); }

std::optional<fs::path> find_init_skill_dir(const fs::path& build_record, const fs::path& home) {
  // The recorded folder is added unchecked; usable_installer drops it if it is relative or
  // incomplete, and the search goes on with the tool folders.
  std::vector<fs::path> candidates;
  if (auto recorded = recorded_skill_dir(build_record)) candidates.push_back(*recorded);
  for (std::string_view tool : kToolFolders) {
    candidates.push_back(home / tool / "skills" / "tolve-init");
  }
  for (const fs::path& candidate : candidates) {
    if (auto script = usable_installer(candidate)) return script;
  }
  return std::nullopt;
}

std::optional<fs::path> find_node(std::string_view path_value) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path_value.find(':', start);
    // For "/a::/b" the entries are "/a", an empty one and "/b". The empty entry fails the test for
    // a leading "/", as relative entries do.
    const std::string_view entry = path_value.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (entry.starts_with('/')) {
      fs::path node = fs::path(entry) / "node";
      auto file = open_trusted_file(node);
      // Asks about the open descriptor, so the answer concerns the very file that was just
      // checked.
      if (file && ipc::may_execute_open_file(file->get())) return node;
    }
    // Tested after the entry was tried, so the last entry, which has no ":" behind it, still
    // counts.
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

}  // namespace brackwen::cli
