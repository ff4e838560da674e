/*
 * Turns the exception a finished task kept into text, rethrowing it because an exception_ptr
 * cannot be inspected directly.
 */
#include "runtime/daemon/task.h"

#include <exception>

namespace brackwen::daemon {

std::string Task::panic_description() const {
  if (!panic_) return {};
  try {
    std::rethrow_exception(panic_);
  } catch (const std::exception& e) {
    return std::string("task panicked: ") + e.what();
  } catch (...) {
    return "task panicked";
  }
}

}  // namespace brackwen::daemon
