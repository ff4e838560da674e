// A request of the local API as the dispatcher sees it, free of the HTTP
// library's types.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-ipc/net/body_source.h"

namespace brackwen::daemon {

class ClientPresence;

struct LocalRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // request target as received, undecoded
  // Header names in lower case, in the order of their first line; the values of a
  // repeated name come together, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;
  // A body a handler collected whole (the server leaves it empty).
  std::string body;
  // The body, of known length or chunked, read from the connection only as
  // it is asked for, so that it need never be held whole; none when the body
  // is empty or too large. A body left unread closes the connection after
  // the answer.
  std::shared_ptr<net::BodySource> body_stream;
  // What the framing said of the body before it was read: content-length
  // gives both bounds; chunked has no upper bound; no framing is empty.
  std::uint64_t body_lower = 0;
  std::optional<std::uint64_t> body_upper = 0;
  // The body was larger than the server reads; it is then neither in `body`
  // nor in `body_stream`, and the connection is closed after the answer.
  bool body_too_large = false;
  // Tells whether the client is still there to read the answer; none for a
  // request without a connection of its own.
  std::shared_ptr<const ClientPresence> client;

  bool has_header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return true;
    return false;
  }
};

}  // namespace brackwen::daemon
