#include "runtime/projection/store_gateway.h"

#include <cstdio>

namespace brackwen::projection::gateway_detail {

void report_store_exception(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Daemon store operation failed by an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Daemon store operation failed by an exception\n");
  }
}

}  // namespace brackwen::projection::gateway_detail
