// An answer of the local API before it meets the HTTP server: status, headers
// in order, and the body bytes. Kept free of the server's types so that the
// code that builds answers needs none of them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brackwen::daemon {

struct LocalResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The remote body failed after the answer began: the connection is closed
  // without an answer rather than ending one as if it were complete.
  bool abort_connection = false;

  // Sets a header, replacing every earlier value of that (lower-case) name.
  void set_header(std::string_view name, std::string_view value) {
    std::erase_if(headers, [name](const auto& header) { return header.first == name; });
    headers.emplace_back(name, value);
  }

  static LocalResponse no_content() { return LocalResponse{204, {}, {}}; }

  bool operator==(const LocalResponse&) const = default;
};

}  // namespace brackwen::daemon
