// The fake remote service's HTTP server: plain HTTP/1.1 on 127.0.0.1 at a
// port the system picks.
#pragma once

namespace brackwen::fake_remote {

// Listens, writes "PORT <n>" as the first line of standard output, and
// serves until SIGINT or SIGTERM arrives or standard input reaches its end.
// Returns the process exit status.
int serve();

}  // namespace brackwen::fake_remote
