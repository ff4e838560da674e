/*
 * Applies one textual rule to paths, then opens what they name and decides questions of sameness
 * and containment from open handles rather than from spelling. Nearly every opening function runs
 * the rule first, so a path with "." or ".." is refused instead of being resolved. Results carry
 * the open handles where a caller must go on relying on the object. Failures come back as errors,
 * some with a fixed message and some passing on the I/O error.
 */
#include "worker/worktree/checked_path.h"

#include "local-ipc/platform/fd_io.h"
#include "local-ipc/utf8.h"

namespace brackwen::worktree {

namespace {

constexpr std::string_view kNotLocalPath = "workspace or Git path is not a local drive path";
constexpr std::string_view kNotLocalDir =
    "workspace or Git directory must be local NTFS without reparse points";
constexpr std::size_t kSmallFileLimit = 8192;

// Takes decoded code points, not bytes: U+0085 is a control character, but its UTF-8 bytes are C2
// 85, and 85 may also be part of an ordinary letter.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace

bool is_safe_path_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  auto points = ipc::decode_utf8(segment);
  if (!points) return false;
  for (char32_t c : *points) {
    if (is_control(c) || c == U'\\' || c == U'/') return false;
  }
  return true;
}

// For "/home//user" the empty pieces at 0 and 6 are skipped and "home" and "user" are kept; pos
// then becomes 12, past the size of 11, which ends the loop. A leading slash leaves no trace, so
// callers that need an absolute path must check for it themselves.
std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> names;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    if (end > pos) names.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return names;
}

GitResult<void> check_local_drive_path(std::string_view path) {
  if (path.empty() || path.front() != '/' || !ipc::is_valid_utf8(path)) {
    return fail(blocked(kNotLocalPath));
  }
  for (const std::string& segment : path_segments(path)) {
    if (!is_safe_path_segment(segment)) return fail(blocked(kNotLocalPath));
  }
  return {};
}

// Compares spelling only, without touching the disk: "/a//b/" equals "/a/b", but two names for one
// directory differ.
bool same_path(std::string_view a, std::string_view b) {
  return path_segments(a) == path_segments(b);
}

// The result is rebuilt from the names, so doubled slashes vanish: "/a//b" gives "/a", and "/a"
// gives "/".
std::optional<std::string> parent_path(std::string_view path) {
  auto names = path_segments(path);
  if (names.empty()) return std::nullopt;
  names.pop_back();
  std::string out;
  for (const std::string& name : names) out += "/" + name;
  return out.empty() ? std::string("/") : out;
}

std::optional<std::string> final_name(std::string_view path) {
  auto names = path_segments(path);
  if (names.empty()) return std::nullopt;
  return names.back();
}

// The name is not checked here. A dir of "/" gains no second slash, and an empty dir yields
// "/name".
std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

GitResult<std::string> to_git_path(std::string_view path) {
  BRACKWEN_TRY(check_local_drive_path(path));
  std::string out;
  for (const std::string& name : path_segments(path)) out += "/" + name;
  return out.empty() ? std::string("/") : out;
}

// Any failure to open gets the same message, so callers cannot tell an absent directory from a
// refused one.
GitResult<CheckedDir> open_local_dir(std::string_view path) {
  BRACKWEN_TRY(check_local_drive_path(path));
  auto dir = ipc::open_checked_dir(std::string(path));
  if (!dir) return fail(blocked(kNotLocalDir));
  return std::move(dir).value();
}

namespace {

GitResult<PrivateDir> open_private(std::string_view path, std::string_view detail) {
  BRACKWEN_TRY(check_local_drive_path(path));
  auto dir = ipc::open_existing_private_dir(std::string(path));
  if (!dir) return fail(blocked(detail));
  return std::move(dir).value();
}

}  // namespace

GitResult<PrivateDir> open_managed_checkout_dir(std::string_view path) {
  return open_private(path, "managed checkout must be a private Linux directory");
}

GitResult<PrivateDir> open_checkout_parent_dir(std::string_view path) {
  return open_private(path, "checkout parent must be a private Linux directory");
}

// Opens the directory, asks for the path of that handle and opens that path again. Matching ids
// show that the path still led to the same directory at the second opening; the handle returned is
// the one opened at the returned path.
GitResult<ResolvedDir> resolve_checked_dir(std::string_view path) {
  auto first = open_local_dir(path);
  if (!first) return fail(std::move(first).error());
  // The kernel's own path of the held directory; a directory renamed since
  // it was opened shows its new place, which the second opening must match.
  auto canonical = ipc::descriptor_path(first->fd());
  if (!canonical || canonical->empty() || canonical->front() != '/') {
    return fail(blocked("cannot resolve workspace directory"));
  }
  auto second = open_local_dir(*canonical);
  if (!second) return fail(std::move(second).error());
  if (second->id() != first->id()) {
    return fail(blocked("workspace or Git directory changed during validation"));
  }
  return ResolvedDir{std::move(canonical).value(), std::move(second).value()};
}

GitResult<std::string> resolve_checked_path(std::string_view path) {
  auto resolved = resolve_checked_dir(path);
  if (!resolved) return fail(std::move(resolved).error());
  return std::move(resolved->path);
}

// The caller must strip the line end first, since a newline is a control character and fails the
// path rule.
GitResult<std::string> resolve_git_output_path(std::string_view bytes) {
  if (!ipc::is_valid_utf8(bytes)) return fail(not_registered_checkout_error());
  return resolve_checked_path(bytes);
}

GitResult<PinnedFile> open_pinned_file(std::string_view path) {
  BRACKWEN_TRY(check_local_drive_path(path));
  auto parent = parent_path(path);
  auto name = final_name(path);
  // After the rule above has passed, only a path without names, such as "/", gets here without a
  // parent.
  if (!parent || !name) return fail(not_registered_checkout_error());
  BRACKWEN_TRY(check_local_drive_path(*parent));
  auto dir = ipc::open_checked_dir(*parent);
  if (!dir) return fail(from_io(dir.error()));
  auto file = ipc::open_pinnable_file(*dir, *name);
  if (!file) return fail(from_io(file.error()));
  return PinnedFile{std::move(dir).value(), std::move(file).value()};
}

// The file is closed again before this returns, so the answer holds only for that moment; use
// open_pinned_file to rely on the file afterwards.
bool is_pinnable_regular_file(std::string_view path) { return open_pinned_file(path).ok(); }

GitResult<std::string> read_pinned_small_file(const PinnedFile& file) {
  // One byte more than the limit, so that a file of exactly 8192 bytes can be told from a longer
  // one without asking for its size.
  std::string bytes(kSmallFileLimit + 1, '\0');
  std::size_t filled = 0;
  // A read may return less than asked for, so reading goes on at the filled offset until it yields
  // 0 or the buffer is full.
  while (filled < bytes.size()) {
    auto got = ipc::read_at(file.file.get(), std::span(bytes).subspan(filled), filled);
    if (!got) return fail(not_registered_checkout_error());
    if (*got == 0) break;
    filled += *got;
  }
  if (filled > kSmallFileLimit) return fail(not_registered_checkout_error());
  bytes.resize(filled);
  // Tested before the plain newline, which would also match and leave the "\r" behind. Only one
  // line end goes: "x\n\n" becomes "x\n".
  if (bytes.ends_with("\r\n")) {
    bytes.resize(bytes.size() - 2);
  } else if (bytes.ends_with('\n')) {
    bytes.pop_back();
  }
  return bytes;
}

// The checkout may not exist yet, so its parent is tested first: a parent at or below the source
// means overlap. An absent checkout elsewhere cannot hold the source. An existing one is then
// tested the other way round, which finds a checkout at or above the source.
GitResult<bool> checkout_overlaps_source(std::string_view source, std::string_view checkout) {
  auto source_dir = open_local_dir(source);
  if (!source_dir) return fail(std::move(source_dir).error());
  auto parent = parent_path(checkout);
  if (!parent) return fail(not_registered_checkout_error());
  auto parent_dir = open_local_dir(*parent);
  if (!parent_dir) return fail(std::move(parent_dir).error());
  auto inside = ipc::handles_contain_dir(*source_dir, *parent_dir);
  if (!inside) return fail(from_io(inside.error()));
  if (*inside) return true;
  // A failed examination is not reported here; the opening below then decides the outcome.
  auto kind = ipc::examine_entry(std::string(checkout));
  if (kind && *kind == ipc::EntryKind::kAbsent) return false;
  auto checkout_dir = open_local_dir(checkout);
  if (!checkout_dir) return fail(std::move(checkout_dir).error());
  auto above = ipc::handles_contain_dir(*checkout_dir, *source_dir);
  if (!above) return fail(from_io(above.error()));
  return *above;
}

// While the listed directory exists, identity alone decides, and without a target_id the answer is
// false even for equal spelling. Only when it is not found are the two paths compared as text in
// Git's form, so an entry whose directory has gone can still match.
GitResult<bool> same_worktree_path(std::string_view listed, std::string_view target,
                                   std::optional<FileId> target_id) {
  if (!ipc::is_valid_utf8(listed)) return fail(not_registered_checkout_error());
  auto rule = check_local_drive_path(listed);
  if (rule) {
    auto dir = ipc::open_checked_dir(std::string(listed));
    if (dir) return target_id.has_value() && *target_id == dir->id();
    if (dir.error().kind != ipc::IoKind::kNotFound) return fail(from_io(dir.error()));
  } else if (rule.error().kind != ipc::IoKind::kNotFound) {
    return fail(std::move(rule).error());
  }
  auto listed_form = to_git_path(listed);
  if (!listed_form) return fail(std::move(listed_form).error());
  auto target_form = to_git_path(target);
  if (!target_form) return fail(std::move(target_form).error());
  return *listed_form == *target_form;
}

}  // namespace brackwen::worktree
