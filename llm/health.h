// llm-health.json: the outcome of the last connection test and the
// fingerprint of the configuration it was made with. A stored status counts
// only while the configuration in force has the same fingerprint.
#pragma once

#include <string>
#include <string_view>

#include "llm/endpoint.h"
#include "llm/provider.h"
#include "local-ipc/base/result.h"

namespace brackwen::llm {

struct Health {
  std::string fingerprint;
  Status status = Status::kUnverified;

  bool operator==(const Health&) const = default;
};

// Lower-case hex SHA-256 of format display name, endpoint, model and key
// joined by NUL bytes. The key enters only the digest.
std::string provider_fingerprint(const ProviderConnection& connection);

// {"fingerprint":…,"status":…} in either key order (other keys skipped) or
// ["…","…"]; errors have the code "invalid_json".
Result<Health, Error> read_health(std::string_view bytes);

// Stores `status` for `connection` when the connection was loaded from a
// configuration directory and is still the provider in force there; does
// nothing otherwise, and nothing on any failure (an existing record that is
// not a private file of at most 16384 bytes stays as it is).
void save_llm_health(const ProviderConnection& connection, Status status);

}  // namespace brackwen::llm
