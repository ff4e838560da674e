// Every request the service received outside the control API, in arrival
// order, so that tests can see exactly what a client sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/fake_remote/http_types.h"

namespace brackwen::fake_remote {

// Bodies are kept up to this size; the full size is always recorded.
inline constexpr std::size_t kLoggedBodyLimit = 1 << 20;

struct LoggedRequest {
  std::uint64_t index = 0;
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;
  std::size_t body_size = 0;
  std::string body_sha256;  // of the whole body, lower-case hex
  int fault = 0;            // the fault that fired for it, 0 for none
};

class RequestLog {
 public:
  void add(const Request& request, int fault);
  void clear() { entries_.clear(); }
  // {"items":[{"index","method","target","headers":[[name,value],...],
  //   "body","body_size","body_truncated","body_sha256","fault"}]}
  std::string to_json() const;

 private:
  std::vector<LoggedRequest> entries_;
  std::uint64_t next_index_ = 1;
};

}  // namespace brackwen::fake_remote
