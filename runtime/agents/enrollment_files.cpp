/*
 * Does the blocking file work of enrollment and the plain string work around it. A new private
 * file is created under a temporary name in the target's directory, written and synced, then
 * renamed, so a reader meets no file under the final name or a finished one. The device identifier
 * takes that route when its entry is absent, and is read back from the file in either case. The
 * credential and binding readers answer a missing file with an empty value and other failures with
 * an error.
 */
#include "runtime/agents/enrollment_files.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <vector>

#include "local-ipc/credential_shape.h"
#include "local-ipc/identifiers.h"
#include "local-ipc/managed_agents_file.h"
#include "local-ipc/platform/checked_dir.h"
#include "local-ipc/platform/fd_io.h"
#include "local-ipc/platform/host_name.h"
#include "local-ipc/platform/random_bytes.h"
#include "local-ipc/platform/real_path.h"
#include "local-ipc/sha256.h"
#include "local-ipc/utf8.h"

namespace brackwen::agents {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempPrefix = ".tmp";
constexpr std::string_view kNameAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kTooManyTemporaryFiles = "too many temporary files exist";
constexpr std::string_view kRandomSourceFailed = "system random source failed";
constexpr std::string_view kFileWhiteSpace = " \t\n\r\f\v";
constexpr std::size_t kDeviceNameLimit = 80;

AgentsError device_storage_error() { return AgentsError(AgentsErrorCode::kDeviceIdStorageError); }
AgentsError credential_unavailable() {
  return AgentsError(AgentsErrorCode::kAgentCredentialUnavailable);
}

// A failing random source is the caller's error to report; retrying it
// could spin for ever.
ipc::IoResult<std::string> random_name() {
  // Six bytes give six characters. Taking the remainder by 62 sends bytes 0, 62, 124, 186 and 248
  // to "A": the first eight letters have five source bytes each, the others four.
  unsigned char bytes[6];
  if (!ipc::fill_random(bytes, sizeof bytes)) {
    return fail(ipc::IoError::fixed(ipc::IoKind::kOther, kRandomSourceFailed));
  }
  std::string name(kTempPrefix);
  // 256 is a multiple of 62 only by rounding; the slight bias does not
  // matter for a name that only has to be unlikely to be taken.
  for (unsigned char b : bytes) name += kNameAlphabet[b % kNameAlphabet.size()];
  return name;
}

// Each of the 16 bytes becomes two lower-case digits, high half first, without hyphens: 4 + 32 =
// 36 characters, which is kDeviceIdFileSize. A change of this form must still pass the check in
// load_or_create_device_id, or a file just created would be refused.
std::string new_device_id() {
  const boost::uuids::uuid uuid = boost::uuids::random_generator()();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "dev_";
  for (unsigned char b : uuid) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0f];
  }
  return id;
}

// Components of a path split at "/": a leading "/" is one component, "."
// and empty parts are none.
std::vector<std::string> components(const fs::path& path) {
  const std::string& text = path.native();
  std::vector<std::string> parts;
  if (!text.empty() && text.front() == '/') parts.emplace_back("/");
  std::size_t start = 0;
  // Runs once more when start equals the size, after a trailing "/" or for empty text: the part is
  // then empty and dropped, and the missing slash ends the loop. "/srv//a/./b/" gives "/", "srv",
  // "a", "b".
  while (start <= text.size()) {
    const std::size_t end = text.find('/', start);
    const std::string part =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // ".." stays a component, since where it leads depends on links that only the disk knows.
    if (!part.empty() && part != ".") parts.push_back(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

std::optional<fs::path> resolved(const fs::path& path) {
  auto real = ipc::real_path(path);
  if (!real) return std::nullopt;
  return fs::path(*real);
}

}  // namespace

// An origin contains "/" and cannot be a file name itself; the hash gives a fixed 7 + 64 + 3 = 74
// characters. The bytes count as given, so an origin spelled with a trailing "/" has another file
// and another identifier.
std::string device_id_file_name(std::string_view api_origin) {
  return "device-" + ipc::sha256_hex(api_origin) + ".id";
}

Result<std::string, AgentsError> load_or_create_device_id(const fs::path& config_dir,
                                                          std::string_view api_origin) {
  const fs::path path = config_dir / device_id_file_name(api_origin);
  auto existing = ipc::examine_entry(path);
  if (!existing) return fail(device_storage_error());
  if (*existing == ipc::EntryKind::kAbsent) {
    auto temp = create_private_temp_file(config_dir);
    if (!temp.ok()) return fail(device_storage_error());
    // Written and synced before the rename, so that a competitor who finds the final name taken
    // can read a whole identifier.
    if (!temp->write_durably(new_device_id()).ok()) return fail(device_storage_error());
    auto persisted = persist_private_file(*temp, path);
    // A file that another enrollment created meanwhile is the one used.
    if (!persisted.ok() && persisted.error().kind != ipc::IoKind::kAlreadyExists) {
      return fail(device_storage_error());
    }
  }
  // Reached with an old file, a new one or a competitor's. Reading it back, instead of returning
  // the identifier generated above, makes competing creators agree on one value.
  auto dir = ipc::open_existing_private_dir(config_dir);
  if (!dir.ok()) return fail(device_storage_error());
  auto text = ipc::read_file_limited(*dir, path, kDeviceIdFileSize);
  // A malformed file is refused and left as it is. A fresh identifier in its place would change
  // the launch key derived from it.
  if (!text.ok() || !ipc::is_valid_utf8(*text) || !ipc::is_prefixed_hex_id(*text, "dev_")) {
    return fail(device_storage_error());
  }
  return std::move(*text);
}

// Members are initialised in their declared order, so dir_ and name_ are ready when path_ is built
// from them; the parameters have been moved from by then. The order in the class must stay.
PrivateTempFile::PrivateTempFile(ipc::PrivateDir dir, std::string name, ipc::UniqueFd fd)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      path_(fs::path(dir_.path()) / name_),
      fd_(std::move(fd)) {}

// Removes the file for callers that return early, such as after a failed write. A moved-from
// object still has released_ false, which is why the name is tested too.
PrivateTempFile::~PrivateTempFile() {
  if (!released_ && !name_.empty()) (void)ipc::remove_private_file(dir_, name_);
}

ipc::IoResult<void> PrivateTempFile::write_durably(std::string_view bytes) {
  BRACKWEN_TRY(ipc::write_all(fd_.get(), bytes));
  return ipc::sync_file(fd_.get());
}

ipc::IoResult<PrivateTempFile> create_private_temp_file(const fs::path& dir) {
  const fs::path absolute = dir.is_absolute() ? dir : fs::current_path() / dir;
  auto opened = ipc::open_existing_private_dir(absolute);
  if (!opened.ok()) return fail(std::move(opened).error());
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    auto name = random_name();
    if (!name.ok()) return fail(std::move(name).error());
    auto fd =
        ipc::open_in_private_dir(*opened, *name, ipc::kOpenReadWrite, true, ipc::OwnerMode::kFile);
    if (fd.ok()) return PrivateTempFile(std::move(*opened), std::move(*name), std::move(*fd));
    // Only a taken name earns another draw; any other error is returned at once.
    if (fd.error().kind != ipc::IoKind::kAlreadyExists) return fail(std::move(fd).error());
  }
  return fail(ipc::IoError::fixed(ipc::IoKind::kAlreadyExists, kTooManyTemporaryFiles));
}

// One call uses the file up, whatever the outcome. The target's parent is opened and compared with
// the file's own directory by device and inode, not by text, so another spelling of the same
// directory is accepted and a different directory is refused before any rename.
ipc::IoResult<void> persist_private_file(PrivateTempFile& file, const fs::path& target) {
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();
  ipc::IoResult<void> outcome{};
  if (parent.empty() || name.empty()) {
    outcome = fail(ipc::IoError::fixed(ipc::IoKind::kInvalidInput, "no parent directory"));
  } else if (auto dir = ipc::open_existing_private_dir(parent); !dir.ok()) {
    outcome = fail(std::move(dir).error());
  } else if (dir->device() != file.dir_.device() || dir->inode() != file.dir_.inode()) {
    outcome = fail(ipc::IoError::fixed(ipc::IoKind::kInvalidInput, "not in the same directory"));
  } else {
    outcome = ipc::rename_in_private_dir(file.dir_, file.name_, name);
  }
  // After a rename nothing is left under the temporary name; otherwise the
  // temporary file goes.
  if (outcome.ok()) file.released_ = true;
  if (!file.released_) (void)ipc::remove_private_file(file.dir_, file.name_);
  // Set after a failure too, so that the destructor does not attempt a second removal.
  file.released_ = true;
  file.fd_.reset();
  return outcome;
}

Result<std::optional<std::string>, AgentsError> read_agent_credential_file(const fs::path& path) {
  auto text = ipc::read_file_limited(path, kCredentialFileLimit);
  if (!text.ok()) {
    if (text.error().kind == ipc::IoKind::kNotFound) return std::optional<std::string>();
    return fail(credential_unavailable());
  }
  if (!ipc::is_valid_utf8(*text)) return fail(credential_unavailable());
  std::string_view token = *text;
  // For nothing but white space the search gives npos, which std::min cuts to the size, because
  // removing more than the view holds is undefined. The view is then empty, npos + 1 on the next
  // line wraps to 0, and the empty token is refused by the shape check.
  token.remove_prefix(std::min(token.find_first_not_of(kFileWhiteSpace), token.size()));
  token = token.substr(0, token.find_last_not_of(kFileWhiteSpace) + 1);
  if (!ipc::is_agent_credential_token(token)) return fail(credential_unavailable());
  return std::optional<std::string>(std::string(token));
}

Result<fs::path, AgentsError> check_credential_file_location(const fs::path& credential,
                                                             const fs::path& repo,
                                                             const fs::path& state_dir) {
  const std::string& text = credential.native();
  if (text.empty() || text.front() != '/' || text.back() == '/') {
    return fail(credential_unavailable());
  }
  const fs::path parent = credential.parent_path();
  const fs::path name = credential.filename();
  if (parent.empty() || name.empty() || name == "." || name == "..") {
    return fail(credential_unavailable());
  }
  auto real_parent = resolved(parent);
  if (!real_parent) return fail(credential_unavailable());
  // The name is appended unresolved, so only the parent has to exist and a credential still to be
  // written can be checked.
  const fs::path canonical = *real_parent / name;
  // The project and the state directory as the worker gave them, and as they
  // really are: a project reached through a link must not take the file.
  std::vector<fs::path> guarded = {repo, state_dir};
  for (const fs::path& given : {repo, state_dir}) {
    if (auto real = resolved(given)) guarded.push_back(*real);
  }
  // Both forms of the credential are held against each guarded directory. If /mnt/l links to the
  // project /srv/p, then /mnt/l/a.token passes as written but is caught as /srv/p/a.token.
  for (const fs::path& inside : guarded) {
    if (path_within(canonical, inside) || path_within(credential, inside)) {
      return fail(credential_unavailable());
    }
  }
  return canonical;
}

Result<std::optional<records::ManagedBinding>, AgentsError> read_managed_binding(
    const fs::path& state_dir, std::string_view api_origin, std::string_view owner_id,
    std::string_view agent_id) {
  const AgentsError unavailable = runtime_unavailable();
  auto dir = ipc::open_existing_private_dir(state_dir);
  if (!dir.ok()) return fail(unavailable);
  auto text = ipc::read_file_limited(*dir, ipc::kManagedAgentsFileName, kManagedAgentsFileLimit);
  if (!text.ok()) {
    if (text.error().kind == ipc::IoKind::kNotFound) {
      return std::optional<records::ManagedBinding>();
    }
    return fail(unavailable);
  }
  auto bindings = records::read_managed_agents_file(*text);
  if (!bindings.ok()) return fail(unavailable);
  // The scan goes on after a match, because a second entry for the Agent makes the answer
  // ambiguous. This check and the one of the connection come before origin and owner are compared,
  // so a broken entry is an error even when it belongs to another owner.
  const records::ManagedBinding* found = nullptr;
  for (const records::ManagedBinding& binding : *bindings) {
    if (binding.id != agent_id) continue;
    if (found) return fail(unavailable);
    found = &binding;
  }
  if (!found) return std::optional<records::ManagedBinding>();
  if (!ipc::is_prefixed_hex_id(found->connection_id, "agtc_")) return fail(unavailable);
  if (found->api_origin != api_origin || found->sender_id != owner_id) {
    return std::optional<records::ManagedBinding>();
  }
  return std::optional<records::ManagedBinding>(*found);
}

bool paths_differ(const std::optional<fs::path>& a, const fs::path& b) {
  return !a || components(*a) != components(b);
}

// The size test must come first, since std::equal reads as many elements of whole as head has. A
// prefix without components, such as "" or ".", contains every path.
bool path_within(const fs::path& path, const fs::path& prefix) {
  const auto whole = components(path);
  const auto head = components(prefix);
  return head.size() <= whole.size() && std::equal(head.begin(), head.end(), whole.begin());
}

// Counts and compares bytes with explicit ranges, so the locale has no influence and a non-ASCII
// letter leads to the fallback. So does an empty token, with which the search for it would mean
// nothing.
std::string device_name_from(std::string_view host_name, std::string_view human_token) {
  const std::string fallback = "Local device";
  if (host_name.empty() || host_name.size() > kDeviceNameLimit) return fallback;
  if (human_token.empty() || host_name.find(human_token) != std::string_view::npos) {
    return fallback;
  }
  for (unsigned char c : host_name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return fallback;
  }
  return std::string(host_name);
}

std::string local_device_name(std::string_view human_token) {
  const auto host = ipc::host_name();
  return device_name_from(host ? *host : std::string(), human_token);
}

std::string launch_idempotency_key(std::string_view api_origin, std::string_view owner_id,
                                   std::string_view device_id, std::string_view topic_id,
                                   std::string_view repo, std::string_view agent_id) {
  std::string joined(api_origin);
  for (std::string_view part : {owner_id, device_id, topic_id, repo, agent_id}) {
    // Appended as a character: the literal "\0" would count as an empty string and add nothing.
    joined += '\0';
    joined += part;
  }
  return "launch-" + ipc::sha256_hex(joined);
}

}  // namespace brackwen::agents
