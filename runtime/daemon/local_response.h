// An answer of the local API before it meets the HTTP server: status, headers
// in order, and the body, as bytes or as a stream. Kept free of the server's
// types so that the code that builds answers needs none of them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local-ipc/net/body_source.h"

namespace brackwen::daemon {

struct LocalResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body in place of `body`, written as it arrives: with the
  // "content-length" among the headers, else chunked. A stream that fails
  // ends the connection with the answer unfinished, so that it never looks
  // complete.
  std::shared_ptr<net::BodySource> body_stream{};

  // Sets a header, replacing every earlier value of that (lower-case) name.
  void set_header(std::string_view name, std::string_view value) {
    std::erase_if(headers, [name](const auto& header) { return header.first == name; });
    headers.emplace_back(name, value);
  }

  static LocalResponse no_content() { return LocalResponse{204, {}, {}}; }

  bool operator==(const LocalResponse&) const = default;
};

}  // namespace brackwen::daemon
