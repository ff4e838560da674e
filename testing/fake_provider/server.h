// The fake model provider's servers: the providers over HTTPS on 127.0.0.1,
// and its control API over plain HTTP on another loopback port.
#pragma once

#include <string>

namespace brackwen::fake_provider {

// Listens on both ports, writes "PORT <https> <control>" as the first line
// of standard output, and serves until standard input reaches its end or
// SIGINT or SIGTERM arrives. Returns the process exit status.
int serve(const std::string& certificate_file, const std::string& key_file);

}  // namespace brackwen::fake_provider
