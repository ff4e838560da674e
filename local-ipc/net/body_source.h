// A message body that arrives piece by piece, so that it can be passed on
// without ever being held whole: a request body read from a client as the
// HTTP client sends it on, or an answer body read from a server as it is
// written back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "local-ipc/base/result.h"

namespace brackwen::net {

class BodySource {
 public:
  virtual ~BodySource() = default;

  // The next bytes (never empty), or none at the body's clean end. After the
  // end or an error the source is not asked again.
  virtual boost::asio::awaitable<Result<std::optional<std::string>, Error>> next() = 0;
};

}  // namespace brackwen::net
