/*
 * Opens the state directory, builds and checks the names of files in it, and reads them back as
 * JSON. A directory becomes a StateRoot once the given path and its canonical form prove to be the
 * same place. Reads then go through the held directory: read_state_json checks the name, opens the
 * file, reads it under the cap and parses it, stopping at the first failure.
 */
#include "worker/registry/state_root.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "local-ipc/json/struct_reader.h"

namespace brackwen::worker {
namespace {

constexpr std::size_t kMaxAgentIdLength = 40;

bool is_lower_ascii(char c) { return c >= 'a' && c <= 'z'; }

bool is_agent_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxAgentIdLength || !is_lower_ascii(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return is_lower_ascii(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

IoError invalid_input() { return IoError::fixed(IoKind::kInvalidInput, "invalid state file name"); }
IoError invalid_data() { return IoError::fixed(IoKind::kInvalidData, "invalid state file"); }

}  // namespace

IoResult<StateRoot> open_state_dir_verified(const std::string& path) {
  auto given = ipc::open_existing_private_dir(path);
  if (!given) return fail(std::move(given).error());
  std::error_code error;
  // The error_code overload reports a path that can't be resolved as an IoError instead of
  // throwing.
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) return fail(IoError::from_errno(error.value()));
  auto opened = ipc::open_existing_private_dir(canonical);
  if (!opened) return fail(std::move(opened).error());
  // Both directions are needed. If the given path had opened /srv and the canonical one /srv/x,
  // /srv would be among the components of /srv/x, but not the reverse, so the second test refuses
  // the pair.
  auto given_in_canonical = ipc::handles_contain_dir(ipc::file_id_of(*given), opened->components());
  if (!given_in_canonical) return fail(std::move(given_in_canonical).error());
  auto canonical_in_given = ipc::handles_contain_dir(ipc::file_id_of(*opened), given->components());
  if (!canonical_in_given) return fail(std::move(canonical_in_given).error());
  if (!*given_in_canonical || !*canonical_in_given) {
    return fail(IoError::fixed(IoKind::kPermissionDenied, ipc::kUnsafeState));
  }
  // Copied out before the move below, since arguments are evaluated in no fixed order and the path
  // could otherwise be read from a moved-from value.
  std::string canonical_path = opened->path();
  return StateRoot(std::move(opened).value(), std::move(canonical_path));
}

IoResult<void> check_state_file_name(std::string_view name) {
  // The explicit length 2 keeps the NUL in the searched set; without it the literal would end at
  // the slash.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return fail(invalid_input());
  }
  return {};
}

IoResult<std::string> agent_state_file_name(std::string_view id, std::string_view kind) {
  if (!is_agent_id(id)) return fail(IoError::fixed(IoKind::kInvalidInput, "invalid Agent id"));
  std::string name = "managed-";
  name.append(id).append(".").append(kind).append(".json");
  // Only the id has been checked so far; this catches a slash or NUL that came in through `kind`.
  BRACKWEN_TRY(check_state_file_name(name));
  return name;
}

IoResult<std::string> read_file_bounded(int fd, std::size_t limit) {
  return ipc::read_open_file_limited(fd, limit);
}

IoResult<ipc::UniqueFd> open_state_file(const ipc::PrivateDir& dir, std::string_view name) {
  BRACKWEN_TRY(check_state_file_name(name));
  return ipc::open_in_private_dir(dir, std::string(name), ipc::kOpenRead, false,
                                  ipc::OwnerMode::kFile);
}

IoResult<StateJson> parse_state_document(std::string_view bytes) {
  auto parsed = json::parse_state_document(bytes);
  if (!parsed) return fail(invalid_data());
  return parsed->root();
}

IoResult<std::optional<StateJson>> read_state_json(const ipc::PrivateDir& dir,
                                                   std::string_view name) {
  auto file = open_state_file(dir, name);
  if (!file) {
    // Only a missing file counts as no value; every other open failure goes to the caller.
    if (file.error().kind == IoKind::kNotFound) return std::optional<StateJson>();
    return fail(std::move(file).error());
  }
  auto bytes = read_file_bounded(file->get(), kStateFileCap);
  // The bytes are in memory by now, so the descriptor is released before parsing and on the
  // read-error path too.
  file->reset();
  if (!bytes) return fail(std::move(bytes).error());
  auto value = parse_state_document(*bytes);
  if (!value) return fail(std::move(value).error());
  return std::optional<StateJson>(std::move(value).value());
}

}  // namespace brackwen::worker
