// Agent credential files: the reader of one file, and the reads in flight.
//
// A credential file may sit on a path that hangs (an unreachable mount), so
// reads run on threads of their own and callers wait only until their
// deadline. A batch is spread over a few threads that draw from one queue,
// so a hung file holds up one thread and the others drain the rest. A run reloads its registry
// every second; without sharing, a hung file would pile up one stuck thread per load. So a path has
// at most one read in flight, and every caller that wants it waits on that one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local-ipc/platform/checked_dir.h"

namespace brackwen::worker {

// How long a roster or a registry load waits for credential reads.
inline constexpr std::chrono::seconds kCredentialReadTimeout{1};
// Free reader threads kept at most.
inline constexpr std::size_t kMaxCredentialReaders = 8;
// A reader thread with no work ends after this.
inline constexpr std::chrono::seconds kCredentialReaderIdle{5};
// The cap of a credential file.
inline constexpr std::size_t kCredentialFileCap = 1024;

// The Agent credential in the file at `path`, or none for every failure: the
// parent must open as a private directory (and, with `root`, lie outside the
// state root), the file must be private, at most 1024 bytes of UTF-8 that
// trimmed of white space is exactly an Agent credential.
std::optional<std::string> read_credential_file(const std::string& path,
                                                std::optional<ipc::FileId> root);

class CredentialReads {
 public:
  using Reader =
      std::function<std::optional<std::string>(const std::string&, std::optional<ipc::FileId>)>;
  // One read that callers may wait on.
  class Pending;

  explicit CredentialReads(Reader reader = read_credential_file);
  ~CredentialReads();
  CredentialReads(const CredentialReads&) = delete;
  CredentialReads& operator=(const CredentialReads&) = delete;

  // Starts a read of `path`, or joins the one in flight for the same path
  // and root.
  std::shared_ptr<Pending> start(const std::string& path, std::optional<ipc::FileId> root);

  // The token of a started read, waiting `patience` at most. The wait is
  // for a real thread, so it is given as a span: a caller that holds a
  // Clock measures what is left of its deadline on that clock.
  static std::optional<std::string> wait(Pending& pending, std::chrono::nanoseconds patience);
  // Waits until the read is done, `patience` at most; true when it is done,
  // and then `token` gives its result.
  static bool wait_done(Pending& pending, std::chrono::nanoseconds patience);
  static std::optional<std::string> token(Pending& pending);

  struct Request {
    std::string path;
    std::optional<ipc::FileId> root;
  };
  // Starts (or joins) every read of the batch, one result per request.
  std::vector<std::shared_ptr<Pending>> start_all(const std::vector<Request>& requests);

 private:
  friend class CredentialReadsTestPeer;
  // The reads still in flight: started, and not yet both done and let go.
  std::size_t in_flight_count() const;

  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace brackwen::worker
