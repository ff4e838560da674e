// What CredentialReads shares with its reader threads, which may outlive it:
// the reads in flight, the queue of reads to start and the thread counts.
// Only credential_reads.cpp changes it; it has a header of its own so that
// tests can look at the reads in flight without the interface offering it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "local-ipc/base/mutex.h"
#include "local-ipc/base/thread_annotations.h"
#include "worker/registry/credential_reads.h"

namespace brackwen::worker {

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

}  // namespace brackwen::worker
