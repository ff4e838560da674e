// Whole reads and writes on a descriptor, retrying what the kernel cuts
// short or interrupts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "local-ipc/base/io_error.h"

namespace brackwen::ipc {

// Writes every byte with write(2), repeating short and interrupted writes.
// The process ignores SIGPIPE, so a closed reader is an error (EPIPE), not a
// signal.
IoResult<void> write_all(int fd, std::string_view bytes);

// Reads until end of file, but never more than `cap` bytes; what lies beyond
// is left unread.
IoResult<std::string> read_up_to(int fd, std::size_t cap);

// The process's standard input, output and error.
inline constexpr int kStandardInput = 0;
inline constexpr int kStandardOutput = 1;
inline constexpr int kStandardError = 2;

// One read into `buffer` from `offset` of the file, leaving the file's own
// position alone, repeating interrupted reads. Gives the bytes read; 0 at
// the end of the file.
IoResult<std::size_t> read_at(int fd, std::span<char> buffer, std::uint64_t offset);

// One read of what the descriptor holds now. Gives the bytes read (0 at its
// end), or nothing when the read was interrupted or would have to wait.
IoResult<std::optional<std::size_t>> read_available(int fd, std::span<char> buffer);

// Reads and drops everything until the end, or until a read fails.
void discard_until_end(int fd);

// Makes what was written to the open file durable (fsync).
IoResult<void> sync_file(int fd);

// Closes every descriptor of the process but those in `keep` (negative
// entries are ignored). Async-signal-safe and allocation-free, for a forked
// child before it execs: a copy of a descriptor that the parent closes
// meanwhile would keep its file open and its flock held until the exec.
void close_descriptors_except(std::span<const int> keep) noexcept;

}  // namespace brackwen::ipc
