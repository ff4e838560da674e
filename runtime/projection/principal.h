// The identity of one local request as the store sees it. The Daemon core
// makes it from the request's bearer token; the store only checks it.
#pragma once

#include <string>

#include "local-ipc/token.h"

namespace brackwen::projection {

struct Principal {
  std::string origin;       // normalised API origin, no trailing slash
  std::string token;        // bearer token
  std::string profile_key;  // lower-case hex SHA-256 of origin, NUL, token
  ipc::TokenKind kind = ipc::TokenKind::kHuman;
};

}  // namespace brackwen::projection
