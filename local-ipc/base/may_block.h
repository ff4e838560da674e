// Threads that run an event loop (the connection loops, the main loop) must
// never wait on a disk, a file lock or a child process: one such wait stalls
// every client of that loop. They mark themselves, and every operation that
// may block asserts in debug builds that it does not run on one.
#pragma once

#include <cassert>

namespace brackwen::ipc {

namespace event_loop_detail {
inline thread_local bool on_event_loop = false;
}  // namespace event_loop_detail

// Marks the calling thread as an event-loop thread for the rest of its life.
inline void mark_event_loop_thread() { event_loop_detail::on_event_loop = true; }

inline bool on_event_loop_thread() { return event_loop_detail::on_event_loop; }

// Called by every operation that may block the thread for long: reading or
// writing a file, syncing one to disk, taking a file lock, starting a child
// or waiting for one, and the database.
inline void assert_may_block() {
  assert(!on_event_loop_thread() && "blocking call on an event loop");
}

}  // namespace brackwen::ipc
