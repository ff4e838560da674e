/*
 * Remembers principals in a mutex-guarded map under one key joined from both header texts.
 */
#include "runtime/daemon/principal_memo.h"

namespace brackwen::daemon {

namespace {

// The length of the first text leads, so no two pairs share a key.
std::string key_of(std::string_view api_base, std::string_view authorization) {
  // For example, "ab" with "c" gives "2:abc", while "a" with "bc" gives "1:abc".
  std::string key = std::to_string(api_base.size());
  key.reserve(key.size() + 1 + api_base.size() + authorization.size());
  key.push_back(':');
  key.append(api_base);
  key.append(authorization);
  return key;
}

}  // namespace

std::optional<PrincipalMemo::Entry> PrincipalMemo::find(std::string_view api_base,
                                                        std::string_view authorization) const {
  const std::string key = key_of(api_base, authorization);
  ipc::MutexLock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // A copy, so the caller's entry outlives a later clear by another thread.
  return it->second;
}

void PrincipalMemo::remember(std::string_view api_base, std::string_view authorization,
                             Entry entry) {
  std::string key = key_of(api_base, authorization);
  ipc::MutexLock lock(mutex_);
  // Replacing a key already held never clears; a new key at 64 entries empties the map and then
  // stands alone.
  if (entries_.size() >= kCapacity && !entries_.contains(key)) entries_.clear();
  entries_.insert_or_assign(std::move(key), std::move(entry));
}

}  // namespace brackwen::daemon
