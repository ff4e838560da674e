// The standard handles of a child that the Daemon starts: only an unnamed
// pipe, opened in exactly the direction the child uses, counts as the
// Daemon's. Anything else (a terminal, a file, /dev/null, a named FIFO, a
// socket, a pipe reopened for both directions) may reach a person or a disk,
// so the worker writes nothing that matters through it.
#pragma once

namespace brackwen::ipc {

enum class PipeEnd { kRead, kWrite };

// True only when `fd` is a FIFO on the anonymous pipe file system whose
// access mode is exactly read-only (kRead) or write-only (kWrite). Any call
// that fails answers false.
bool fd_is_private_pipe(int fd, PipeEnd end);

enum class StdHandle { kOutput, kInput };
// Standard output as a write end, standard input as a read end.
bool std_handle_is_private_pipe(StdHandle which);

// Sets SIGPIPE to be ignored for the whole process.
void ignore_sigpipe();

}  // namespace brackwen::ipc
