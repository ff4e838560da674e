#include "worker/registry/credential_reads.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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
  auto fd =
      ipc::open_in_private_dir(*dir, file.filename(), ipc::kOpenRead, false, ipc::OwnerMode::kFile);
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

namespace {

using Key = std::pair<std::string, std::optional<std::pair<std::uint64_t, std::uint64_t>>>;

Key key_of(const std::string& path, std::optional<ipc::FileId> root) {
  return {path, root ? std::optional(std::make_pair(root->device, root->inode)) : std::nullopt};
}

}  // namespace

// The reads in flight and the reader threads. Threads wait for work a little
// while before they end, so that reports made one after another in a process
// do not start threads each time; a hung read holds up only its own thread.
struct CredentialReads::Shared {
  struct Job {
    Request request;
    std::shared_ptr<Pending> pending;
  };

  Reader reader;
  mutable std::mutex mutex;
  std::condition_variable work_signal;
  std::map<Key, std::shared_ptr<Pending>> in_flight;
  std::deque<Job> queue;
  std::size_t threads = 0;  // alive
  std::size_t busy = 0;     // reading a file (possibly a hung one)
  bool closing = false;

  // Runs on a reader thread until no work comes for a while.
  static void serve(const std::shared_ptr<Shared>& shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
      shared->work_signal.wait_for(lock, kCredentialReaderIdle,
                                   [&] { return !shared->queue.empty() || shared->closing; });
      if (shared->queue.empty()) break;
      Job job = std::move(shared->queue.front());
      shared->queue.pop_front();
      ++shared->busy;
      lock.unlock();
      std::optional<std::string> token = shared->reader(job.request.path, job.request.root);
      {
        std::lock_guard done(job.pending->mutex);
        job.pending->token = std::move(token);
        job.pending->done = true;
      }
      job.pending->done_signal.notify_all();
      lock.lock();
      --shared->busy;
      shared->in_flight.erase(key_of(job.request.path, job.request.root));
    }
    --shared->threads;
  }
};

CredentialReads::CredentialReads(Reader reader) : shared_(std::make_shared<Shared>()) {
  shared_->reader = std::move(reader);
}

// Threads still reading keep the shared state alive and finish on their own;
// idle ones end now.
CredentialReads::~CredentialReads() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closing = true;
  }
  shared_->work_signal.notify_all();
}

std::shared_ptr<CredentialReads::Pending> CredentialReads::start(const std::string& path,
                                                                 std::optional<ipc::FileId> root) {
  return start_all({Request{path, root}}).front();
}

std::vector<std::shared_ptr<CredentialReads::Pending>> CredentialReads::start_all(
    const std::vector<Request>& requests) {
  std::vector<std::shared_ptr<Pending>> pendings;
  std::unique_lock lock(shared_->mutex);
  for (const Request& request : requests) {
    const Key key = key_of(request.path, request.root);
    if (auto found = shared_->in_flight.find(key); found != shared_->in_flight.end()) {
      pendings.push_back(found->second);
      continue;
    }
    auto pending = std::make_shared<Pending>();
    shared_->in_flight.emplace(key, pending);
    shared_->queue.push_back(Shared::Job{request, pending});
    pendings.push_back(std::move(pending));
  }
  // Enough free threads for the queue, up to the cap; threads busy on a
  // file (perhaps a hung one) do not count, so a hung file never holds up
  // later reads. A path has at most one read in flight, so hung threads
  // stay few.
  const std::size_t wanted = std::min(shared_->queue.size(), kMaxCredentialReaders);
  while (shared_->threads - shared_->busy < wanted) {
    try {
      std::thread([shared = shared_] { Shared::serve(shared); }).detach();
    } catch (const std::system_error&) {
      break;
    }
    ++shared_->threads;
  }
  // Should no thread start, the reads stay queued for the next free
  // thread and their waiters give up at their deadlines.
  lock.unlock();
  shared_->work_signal.notify_all();
  return pendings;
}

std::optional<std::string> CredentialReads::wait(Pending& pending,
                                                 std::chrono::steady_clock::time_point deadline) {
  if (!wait_done(pending, deadline - std::chrono::steady_clock::now())) return std::nullopt;
  return token(pending);
}

bool CredentialReads::wait_done(Pending& pending, std::chrono::nanoseconds patience) {
  std::unique_lock lock(pending.mutex);
  return pending.done_signal.wait_for(lock, patience, [&] { return pending.done; });
}

std::optional<std::string> CredentialReads::token(Pending& pending) {
  std::lock_guard lock(pending.mutex);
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
