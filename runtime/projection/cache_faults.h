// The lines the Daemon writes when its cache fails for a reason that the
// person running it can mend: the cache file is damaged, or the disk that
// holds it is full. Every request the fault fails answers "cache_error" as
// before; the line says why, once per kind for the life of the connection,
// however many requests then fail the same way.
#pragma once

#include <string>

#include "runtime/projection/sqlite.h"

namespace brackwen::projection {

// The line for `fault` about the cache file at `file`, with its line end.
std::string cache_fault_line(DbFault fault, const std::string& file);

// Makes `connection` write the line of each kind to standard error the first
// time a failure shows it. A connection without a file is left alone.
void report_cache_faults(Connection& connection);

}  // namespace brackwen::projection
