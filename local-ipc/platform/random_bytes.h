// The system random source (getrandom), for keys and names that must not be
// guessed.
#pragma once

#include <cstddef>

namespace brackwen::ipc {

// Fills `size` bytes at `out`, repeating short and interrupted reads; false
// when the kernel's source fails.
bool fill_random(void* out, std::size_t size) noexcept;

}  // namespace brackwen::ipc
