/*
 * Keeps the state of a turn's model exchange behind a lock and makes random ids with their hex
 * form. A state change checks and writes under one lock, so two callers cannot both win the same
 * step.
 */
#include "worker/harness/relay_progress.h"

#include <cstdlib>

#include "local-ipc/platform/random_bytes.h"

namespace brackwen::worker::harness {

bool RelayProgress::advance(ExchangeState from, ExchangeState to) {
  ipc::MutexLock lock(mutex_);
  if (state_ != from) return false;
  state_ = to;
  return true;
}

ExchangeState RelayProgress::state() const {
  ipc::MutexLock lock(mutex_);
  return state_;
}

jcode::Uuid random_uuid_v4() {
  jcode::Uuid id{};
  // A kernel without a random source leaves nothing safe to name a secret.
  if (!ipc::fill_random(id.data(), id.size())) std::abort();
  // Sets the version nibble and keeps the low one: 0xAB becomes 0x4B.
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  // Sets the top two bits to 10: 0xFF becomes 0xBF.
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  return id;
}

std::string uuid_hex(const jcode::Uuid& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (const std::uint8_t byte : id) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

}  // namespace brackwen::worker::harness
