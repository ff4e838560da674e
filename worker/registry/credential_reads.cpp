#include "worker/registry/credential_reads.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "local-ipc/base/mutex.h"
#include "local-ipc/base/thread_annotations.h"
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
  ipc::Mutex mutex;
  ipc::CondVar done_signal;
  bool done BRACKWEN_GUARDED_BY(mutex) = false;
  std::optional<std::string> token BRACKWEN_GUARDED_BY(mutex);
};

// A read in flight is one per path and root (its device and inode).
using CredentialReadKey =
    std::pair<std::string, std::optional<std::pair<std::uint64_t, std::uint64_t>>>;

// The reads in flight and the reader threads. Threads wait for work a little
// while before they end, so that reports made one after another in a process
// do not start threads each time; a hung read holds up only its own thread.
struct CredentialReads::Shared {
  struct Job {
    Request request;
    std::shared_ptr<Pending> pending;
  };

  Reader reader;
  mutable ipc::Mutex mutex;
  ipc::CondVar work_signal;
  std::map<CredentialReadKey, std::shared_ptr<Pending>> in_flight BRACKWEN_GUARDED_BY(mutex);
  std::deque<Job> queue BRACKWEN_GUARDED_BY(mutex);
  std::size_t threads BRACKWEN_GUARDED_BY(mutex) = 0;  // alive
  std::size_t busy BRACKWEN_GUARDED_BY(mutex) = 0;     // reading a file (possibly a hung one)
  bool closing BRACKWEN_GUARDED_BY(mutex) = false;

  // Runs on a reader thread until no work comes for a while.
  static void serve(const std::shared_ptr<Shared>& shared);

  // The next job, counted as busy; none once no work came for a while (or
  // the reads are closing), and the thread no longer counts as alive.
  std::optional<Job> next_job() BRACKWEN_EXCLUDES(mutex);
};

std::size_t CredentialReads::in_flight_count() const {
  ipc::MutexLock lock(shared_->mutex);
  return shared_->in_flight.size();
}

namespace {

CredentialReadKey key_of(const std::string& path, std::optional<ipc::FileId> root) {
  return {path, root ? std::optional(std::make_pair(root->device, root->inode)) : std::nullopt};
}

}  // namespace

void CredentialReads::Shared::serve(const std::shared_ptr<Shared>& shared) {
  while (std::optional<Job> job = shared->next_job()) {
    std::optional<std::string> token = shared->reader(job->request.path, job->request.root);
    {
      ipc::MutexLock done(job->pending->mutex);
      job->pending->token = std::move(token);
      job->pending->done = true;
    }
    job->pending->done_signal.notify_all();
    ipc::MutexLock lock(shared->mutex);
    --shared->busy;
    shared->in_flight.erase(key_of(job->request.path, job->request.root));
  }
}

std::optional<CredentialReads::Shared::Job> CredentialReads::Shared::next_job() {
  ipc::MutexLock lock(mutex);
  const auto idle_until = std::chrono::steady_clock::now() + kCredentialReaderIdle;
  while (queue.empty() && !closing) {
    if (!work_signal.wait_until(mutex, idle_until)) break;
  }
  if (queue.empty()) {
    --threads;
    return std::nullopt;
  }
  Job job = std::move(queue.front());
  queue.pop_front();
  ++busy;
  return job;
}

CredentialReads::CredentialReads(Reader reader) : shared_(std::make_shared<Shared>()) {
  shared_->reader = std::move(reader);
}

// Threads still reading keep the shared state alive and finish on their own;
// idle ones end now.
CredentialReads::~CredentialReads() {
  {
    ipc::MutexLock lock(shared_->mutex);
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
  {
    ipc::MutexLock lock(shared_->mutex);
    for (const Request& request : requests) {
      const CredentialReadKey key = key_of(request.path, request.root);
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
  }
  shared_->work_signal.notify_all();
  return pendings;
}

std::optional<std::string> CredentialReads::wait(Pending& pending,
                                                 std::chrono::nanoseconds patience) {
  if (!wait_done(pending, patience)) return std::nullopt;
  return token(pending);
}

bool CredentialReads::wait_done(Pending& pending, std::chrono::nanoseconds patience) {
  // The patience comes from the caller's clock; the wait itself is on the
  // reader thread's signal, which only real time moves.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  ipc::MutexLock lock(pending.mutex);
  while (!pending.done) {
    if (!pending.done_signal.wait_until(pending.mutex, deadline)) break;
  }
  return pending.done;
}

std::optional<std::string> CredentialReads::token(Pending& pending) {
  ipc::MutexLock lock(pending.mutex);
  return pending.token;
}

}  // namespace brackwen::worker
