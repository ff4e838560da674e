// What one turn's relay and its runner share: the state of the turn's one
// model exchange, the prompt entries that the relay puts in place of their
// references, and the random ids that name entries and the relay's path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "local-ipc/base/mutex.h"
#include "worker/types/harness_binding.h"

namespace brackwen::worker::harness {

enum class ExchangeState : std::uint8_t { kIdle, kArmed, kInFlight, kComplete, kFailed };

// Moves only forward: idle, armed (by the runner), in flight, then complete or
// failed (by the relay). The lock is held for one check and change at a time.
class RelayProgress {
 public:
  // Moves `from` to `to` and answers true, or changes nothing and answers
  // false when the state is not `from`.
  bool advance(ExchangeState from, ExchangeState to);
  ExchangeState state() const;
  bool complete() const { return state() == ExchangeState::kComplete; }

 private:
  mutable ipc::Mutex mutex_;
  ExchangeState state_ BRACKWEN_GUARDED_BY(mutex_) = ExchangeState::kIdle;
};

using PromptEntries = std::vector<jcode::Entry>;

// A fresh random version-4 UUID from the system's generator.
jcode::Uuid random_uuid_v4();
// The 32 lower-case hex digits of an id, without hyphens.
std::string uuid_hex(const jcode::Uuid& id);

}  // namespace brackwen::worker::harness
