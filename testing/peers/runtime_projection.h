// What tests of runtime/projection reach for beyond its interface.
#pragma once

#include <sqlite3.h>

#include <cstddef>

#include "runtime/projection/breakable_lock.h"
#include "runtime/projection/sqlite.h"

namespace brackwen::projection {

class BreakableLockTestPeer {
 public:
  // Breaks the lock as a holder that unwound through an exception would,
  // without throwing through the code under test.
  template <class T>
  static void mark_broken(BreakableLock<T>& lock) {
    lock.broken_.store(true);
  }
};

// The statements compiled on the connection and not yet finalized. While no
// statement is in use these are exactly the ones the connection keeps, so a
// kept statement that is replaced without being finalized shows here too.
inline std::size_t compiled_statement_count(const Connection& db) {
  std::size_t count = 0;
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db.handle(), nullptr); stmt != nullptr;
       stmt = sqlite3_next_stmt(db.handle(), stmt)) {
    ++count;
  }
  return count;
}

}  // namespace brackwen::projection
