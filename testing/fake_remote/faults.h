// Fault switches set by tests: each names the requests it applies to and
// what goes wrong with their answers. A one-shot fault is used up by the
// first request it matches; a sticky one stays until cleared.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/result.h"
#include "testing/fake_remote/http_types.h"

namespace brackwen::fake_remote {

enum class FaultAction {
  none,            // only the delay and the extra headers
  drop,            // close the connection without answering
  status,          // answer `status` with the error `code`
  wrong_actor,     // "x-brackwen-actor" set to `actor`
  repeated_actor,  // "x-brackwen-actor" sent twice
  no_actor,        // "x-brackwen-actor" left out
  oversized,       // a 200 JSON body of exactly `size` bytes
  truncated,       // declares `size` (default 1024) more body bytes than it sends, then
                   // closes (chunked: leaves out the last chunk); meant for routes that
                   // answer with a body
  redirect,        // 302 to `location` (default: the same target on another host)
  stalled,         // a 200 JSON body of exactly `size` bytes: the head and the first half
                   // go out at once, the second half after `stall_ms`
  reply,           // `status` (default 200) with exactly `body`, its length and the fault's
                   // headers and no other (not even the actor), whatever the status (a 204
                   // may carry a body); the connection closes after it
};

struct Fault {
  int id = 0;
  std::string method;  // empty: any method
  std::string path;    // "*" matches any run of characters
  bool sticky = false;
  std::chrono::milliseconds delay{0};
  FaultAction action = FaultAction::none;
  int status = 0;
  std::string code;
  std::string actor;
  std::size_t size = 0;
  std::string location;
  HeaderList headers;    // added to the answer, after its own headers
  bool chunked = false;  // the answer's body goes out chunked
  std::chrono::milliseconds stall{0};
  std::string body;
};

// Reads a fault from the control API's JSON text; the error names what is
// wrong.
Result<Fault> parse_fault(std::string_view json_text);

bool path_matches(std::string_view pattern, std::string_view path);

class FaultSet {
 public:
  int add(Fault fault);
  void clear() { faults_.clear(); }
  // The first fault that matches the request, used up unless sticky.
  std::optional<Fault> take(std::string_view method, std::string_view path);

 private:
  std::vector<Fault> faults_;
  int next_id_ = 1;
};

}  // namespace brackwen::fake_remote
