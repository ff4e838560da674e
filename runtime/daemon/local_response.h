// An answer of the local API before it meets the HTTP server: status, headers
// in order, and the body bytes. Kept free of the server's types so that the
// code that builds answers needs none of them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace brackwen::daemon {

struct LocalResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  bool operator==(const LocalResponse&) const = default;
};

}  // namespace brackwen::daemon
