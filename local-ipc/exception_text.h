// The text of a caught exception for a diagnostic line: its what(), or
// nothing when it is not a std::exception.
#pragma once

#include <exception>
#include <string>

namespace brackwen::ipc {

inline std::string exception_text(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

}  // namespace brackwen::ipc
