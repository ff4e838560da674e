/*
 * Locks a C stream for the object's lifetime; one thread may nest locks.
 */
#include "local-ipc/platform/stream_lock.h"

#include <stdio.h>

namespace brackwen::ipc {

StreamLock::StreamLock(std::FILE* stream) : stream_(stream) { ::flockfile(stream_); }

StreamLock::~StreamLock() { ::funlockfile(stream_); }

}  // namespace brackwen::ipc
