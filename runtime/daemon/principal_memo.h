// The principals of the header pairs that clients sent lately. A kept-alive
// client names the same service and credential on every request, and turning
// them into a principal (the origin normalised, the credential hashed) costs
// more than the rest of routing a cached read. Entries are keyed by the two
// header texts exactly as they came, so a hit answers what working the
// principal out again would; only accepted pairs are kept, and a full memo
// starts over.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "local-ipc/base/mutex.h"
#include "runtime/auth/principal.h"

namespace brackwen::daemon {

class PrincipalMemo {
 public:
  // The normalised origin of the API-base header and the principal of the
  // authorization header under it.
  struct Entry {
    std::string origin;
    auth::Principal principal;
  };

  static constexpr std::size_t kCapacity = 64;

  std::optional<Entry> find(std::string_view api_base, std::string_view authorization) const;
  void remember(std::string_view api_base, std::string_view authorization, Entry entry);

 private:
  mutable ipc::Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ BRACKWEN_GUARDED_BY(mutex_);
};

}  // namespace brackwen::daemon
