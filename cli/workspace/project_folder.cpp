/*
 * Decides which folder may serve as a project and supplies the path helpers this needs.
 * check_project_folder resolves the typed path, then looks for ".git" there and, when asked, in
 * one parent after another. The climb ends at the first ".git" entry of any kind, or at a folder
 * too broad to be a project. Nothing on disk is changed.
 */
#include "cli/workspace/project_folder.h"

#include <optional>

#include "local-ipc/platform/checked_dir.h"
#include "local-ipc/platform/user_dirs.h"
#include "local-ipc/utf8.h"

namespace brackwen::cli {

namespace {

CliError project_error(std::string_view code, std::string_view message) {
  return new_cli_error(kExitUsage, code, message);
}

CliError project_unavailable() {
  return project_error("project_unavailable",
                       "The project folder is missing or cannot be opened. Check its location and "
                       "permissions.");
}

CliError project_too_broad() {
  return project_error("project_too_broad",
                       "A home folder or drive root cannot be used as a project. Choose a specific "
                       "project or omit --repo for a separate workspace.");
}

CliError project_not_found() {
  return project_error("project_not_found",
                       "No Git project was found here. Choose the project's main folder or omit "
                       "--repo to start separately. No files were changed.");
}

CliError project_not_primary() {
  return project_error("project_not_primary",
                       "This folder is a linked checkout or has external Git data. Choose the "
                       "original project folder instead.");
}

}  // namespace

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  // canonical() needs the path to exist; the error_code form turns a failure into an empty result
  // instead of an exception.
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return std::nullopt;
  return resolved;
}

bool is_printable_path(std::string_view path) {
  const auto decoded = ipc::decode_utf8(path);
  if (!decoded) return false;
  for (char32_t c : *decoded) {
    // Tested on decoded characters, not bytes: "É" is stored as C3 89, and the byte 89 lies in the
    // refused range, but its code point U+00C9 does not.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  }
  return true;
}

bool path_is_at_or_below(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto in = inner.begin();
  // Comparing whole names keeps "/home/al" from counting as a parent of "/home/alice", which a
  // plain prefix test would allow.
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    if (out->empty()) continue;  // a trailing separator
    if (in == inner.end() || *in != *out) return false;
  }
  return true;
}

Result<std::string, CliError> check_project_folder(std::string_view path, bool search_upward) {
  const auto selected = canonical_path(std::filesystem::path(path));
  if (!selected) return fail(project_unavailable());
  std::error_code error;
  if (!std::filesystem::is_directory(*selected, error)) return fail(project_unavailable());
  // The resolved path is tested, since that is the form that gets returned, and a link may lead to
  // quite different names.
  if (!is_printable_path(selected->native())) return fail(project_unavailable());

  std::optional<std::filesystem::path> home;
  if (auto dir = ipc::home_dir()) home = canonical_path(*dir);

  std::filesystem::path dir = *selected;
  for (;;) {
    const bool root = dir == dir.root_path();
    // Tested before ".git", so a repository in the home folder itself is refused too. With home
    // "/home/al", choosing "/home/al" is too broad, while climbing there from "/home/al/x" means
    // no project was found. The root test also ends the loop, because the parent of a root is the
    // root itself.
    if (root || (home && path_is_at_or_below(*home, dir))) {
      return fail(dir == *selected ? project_too_broad() : project_not_found());
    }
    auto git = ipc::examine_entry(dir / ".git");
    if (!git) return fail(project_unavailable());
    if (*git == ipc::EntryKind::kAbsent) {
      if (!search_upward) return fail(project_not_found());
      dir = dir.parent_path();
      continue;
    }
    if (*git == ipc::EntryKind::kDirectory) return dir.native();
    // Something other than a folder, such as the ".git" file of a linked worktree, ends the
    // search; the climb does not go past it.
    return fail(project_not_primary());
  }
}

}  // namespace brackwen::cli
