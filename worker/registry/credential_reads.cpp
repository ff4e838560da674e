#include "worker/registry/credential_reads.h"

#include <fcntl.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "local-ipc/credential_shape.h"
#include "local-ipc/platform/private_dir.h"
#include "local-ipc/unicode_class.h"
#include "local-ipc/utf8.h"

namespace brackwen::worker {

std::optional<std::string> read_credential_file(const std::string& path,
                                                std::optional<ipc::FileId> root) {
  const std::filesystem::path file(path);
  if (!file.has_parent_path() || !file.has_filename()) return std::nullopt;
  auto dir = ipc::open_existing_private_dir(file.parent_path());
  if (!dir) return std::nullopt;
  if (root) {
    // A managed Agent's credential must lie outside the state root.
    auto inside = ipc::handles_contain_dir(*root, dir->components());
    if (!inside || *inside) return std::nullopt;
  }
  auto fd = ipc::open_in_private_dir(*dir, file.filename(), O_RDONLY, false, ipc::OwnerMode::kFile);
  if (!fd) return std::nullopt;
  auto bytes = ipc::read_open_file_limited(fd->get(), kCredentialFileCap);
  if (!bytes || !ipc::is_valid_utf8(*bytes)) return std::nullopt;
  const std::string_view token = ipc::trim_white_space(*bytes);
  if (!ipc::is_agent_credential_token(token)) return std::nullopt;
  return std::string(token);
}

class CredentialReads::Pending {
 public:
  std::mutex mutex;
  std::condition_variable done_signal;
  bool done = false;
  std::optional<std::string> token;
};

struct CredentialReads::Shared {
  Reader reader;
  mutable std::mutex mutex;
  std::map<std::pair<std::string, std::optional<std::pair<std::uint64_t, std::uint64_t>>>,
           std::shared_ptr<Pending>>
      in_flight;
};

CredentialReads::CredentialReads(Reader reader) : shared_(std::make_shared<Shared>()) {
  shared_->reader = std::move(reader);
}

// Threads still reading keep the shared state alive and finish on their own.
CredentialReads::~CredentialReads() = default;

std::shared_ptr<CredentialReads::Pending> CredentialReads::start(const std::string& path,
                                                                 std::optional<ipc::FileId> root) {
  auto key = std::make_pair(
      path, root ? std::optional(std::make_pair(root->device, root->inode)) : std::nullopt);
  std::lock_guard lock(shared_->mutex);
  if (auto found = shared_->in_flight.find(key); found != shared_->in_flight.end()) {
    return found->second;
  }
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([shared = shared_, pending, key, path, root] {
      std::optional<std::string> token = shared->reader(path, root);
      {
        std::lock_guard done(pending->mutex);
        pending->token = std::move(token);
        pending->done = true;
      }
      pending->done_signal.notify_all();
      std::lock_guard lock(shared->mutex);
      shared->in_flight.erase(key);
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  shared_->in_flight.emplace(std::move(key), pending);
  return pending;
}

std::optional<std::string> CredentialReads::wait(Pending& pending,
                                                 std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(pending.mutex);
  if (!pending.done_signal.wait_until(lock, deadline, [&] { return pending.done; })) {
    return std::nullopt;
  }
  return pending.token;
}

std::optional<std::string> CredentialReads::read(const std::string& path,
                                                 std::optional<ipc::FileId> root,
                                                 std::chrono::steady_clock::time_point deadline) {
  const auto pending = start(path, root);
  if (!pending) return std::nullopt;
  return wait(*pending, deadline);
}

std::size_t CredentialReads::in_flight() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->in_flight.size();
}

}  // namespace brackwen::worker
