/*
 * Writes one line to standard error for an exception that run_store_work caught and answers as a
 * cache error.
 */
#include "runtime/projection/store_gateway.h"

#include <cstdio>

#include "local-ipc/exception_text.h"

namespace brackwen::projection::gateway_detail {

void report_store_exception(std::exception_ptr thrown) {
  std::fprintf(stderr, "Daemon store operation failed by an exception: %s\n",
               ipc::exception_text(thrown).c_str());
}

}  // namespace brackwen::projection::gateway_detail
