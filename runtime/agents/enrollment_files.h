// The local files of enrollment: the device identifier of this computer
// (one per API origin), the Agent credential file with its location rule,
// the private temporary files both are written through, and the managed
// binding the worker keeps in "managed-agents.json". All of it blocks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "local-ipc/base/io_error.h"
#include "local-ipc/base/result.h"
#include "local-ipc/platform/private_dir.h"
#include "local-ipc/platform/unique_fd.h"
#include "runtime/agents/agents_error.h"
#include "runtime/records/managed_agents.h"

namespace brackwen::agents {

inline constexpr std::size_t kDeviceIdFileSize = 36;
inline constexpr std::size_t kCredentialFileLimit = 1024;
inline constexpr std::size_t kManagedAgentsFileLimit = 1'048'576;
inline constexpr int kTemporaryNameAttempts = 64;

// "device-" + sha256_hex(origin) + ".id".
std::string device_id_file_name(std::string_view api_origin);

// The identifier in the directory's device file for the origin, created
// ("dev_" and a random version-4 UUID's 32 digits, no line end) when there
// is none; a file another creator wrote first is the one used. Every
// failure, a malformed file included, is 503 "device_id_storage_error".
Result<std::string, AgentsError> load_or_create_device_id(const std::filesystem::path& config_dir,
                                                          std::string_view api_origin);

// A new private file ".tmp" + 6 random letters or digits in a private
// directory; removed when dropped unless it was persisted.
class PrivateTempFile {
 public:
  PrivateTempFile(PrivateTempFile&&) noexcept = default;
  PrivateTempFile& operator=(PrivateTempFile&&) noexcept = delete;
  ~PrivateTempFile();

  const std::filesystem::path& path() const { return path_; }
  // Writes all of `bytes` and flushes the file to the disk.
  ipc::IoResult<void> write_durably(std::string_view bytes);

 private:
  friend ipc::IoResult<PrivateTempFile> create_private_temp_file(const std::filesystem::path& dir);
  friend ipc::IoResult<void> persist_private_file(PrivateTempFile& file,
                                                  const std::filesystem::path& target);
  PrivateTempFile(ipc::PrivateDir dir, std::string name, ipc::UniqueFd fd);

  ipc::PrivateDir dir_;
  std::string name_;
  std::filesystem::path path_;
  ipc::UniqueFd fd_;
  bool released_ = false;
};

// Gives up with "too many temporary files exist" after kTemporaryNameAttempts
// names that were taken, and with "system random source failed" when no
// name can be drawn.
ipc::IoResult<PrivateTempFile> create_private_temp_file(const std::filesystem::path& dir);

// Renames the file to `target` in the same private directory, durably and
// never over an existing file (kAlreadyExists). The temporary name is gone
// afterwards whatever the outcome.
ipc::IoResult<void> persist_private_file(PrivateTempFile& file,
                                         const std::filesystem::path& target);

// The 48-character Agent credential; none when the file does not exist;
// 409 "agent_credential_unavailable" for any other failure or a content
// that, trimmed of white space, is not one credential.
Result<std::optional<std::string>, AgentsError> read_agent_credential_file(
    const std::filesystem::path& path);

// The resolved credential path (its parent resolved, the name kept) when
// neither it nor the given path lies inside the project or the state
// directory, each taken both as given and resolved; else 409
// "agent_credential_unavailable".
Result<std::filesystem::path, AgentsError> check_credential_file_location(
    const std::filesystem::path& credential, const std::filesystem::path& repo,
    const std::filesystem::path& state_dir);

// The binding of the Agent `agent_id` in "managed-agents.json" of the state
// directory when it belongs to this origin and owner; none without a file
// or an entry. An unreadable file, more than 64 entries, two entries for
// the Agent or a malformed connection is 503 "runtime_unavailable".
Result<std::optional<records::ManagedBinding>, AgentsError> read_managed_binding(
    const std::filesystem::path& state_dir, std::string_view api_origin, std::string_view owner_id,
    std::string_view agent_id);

// Paths compared component by component at "/": "." parts and repeated or
// trailing separators make no difference, letter case does. An absent path
// differs from every path.
bool paths_differ(const std::optional<std::filesystem::path>& a, const std::filesystem::path& b);
// True when `path` equals `prefix` or lies below it, component by component.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The host name when it is 1 to 80 letters, digits, ".", "_" or "-" and does
// not contain the Human's token; else "Local device".
std::string local_device_name(std::string_view human_token);
// The same rule for a given name (the host name, in production).
std::string device_name_from(std::string_view host_name, std::string_view human_token);

// "launch-" + sha256_hex of the six values joined by NUL bytes.
std::string launch_idempotency_key(std::string_view api_origin, std::string_view owner_id,
                                   std::string_view device_id, std::string_view topic_id,
                                   std::string_view repo, std::string_view agent_id);

}  // namespace brackwen::agents
