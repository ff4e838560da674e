// One-line fallible steps beside BRACKWEN_TRY (result.h): the same for
// coroutines, and the assign-or-return form for both.
#pragma once

#include <utility>

#include "local-ipc/base/result.h"

// BRACKWEN_TRY out of a coroutine: `expr` may hold a co_await, whose result
// is bound to a named local first (g++ 12 may destroy a temporary of a
// co_await expression twice).
#define BRACKWEN_CO_TRY(expr)                                              \
  do {                                                                     \
    auto brackwen_try_result_ = (expr);                                    \
    if (!brackwen_try_result_.ok())                                        \
      co_return ::brackwen::fail(std::move(brackwen_try_result_).error()); \
  } while (0)

// Declares or assigns `lhs` from the value of a Result, or propagates its
// error: `BRACKWEN_ASSIGN_OR_RETURN(auto rows, read_rows(db));`. At most one
// per line (the hidden local is named after the line).
#define BRACKWEN_ASSIGN_OR_RETURN(lhs, expr) \
  BRACKWEN_ASSIGN_OR_RETURN_IMPL_(BRACKWEN_CONCAT_(brackwen_assign_, __LINE__), lhs, expr, return )
// The same in a coroutine.
#define BRACKWEN_CO_ASSIGN_OR_RETURN(lhs, expr)                                            \
  BRACKWEN_ASSIGN_OR_RETURN_IMPL_(BRACKWEN_CONCAT_(brackwen_assign_, __LINE__), lhs, expr, \
                                  co_return )

#define BRACKWEN_CONCAT_INNER_(a, b) a##b
#define BRACKWEN_CONCAT_(a, b) BRACKWEN_CONCAT_INNER_(a, b)
#define BRACKWEN_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr, ret)   \
  auto tmp = (expr);                                           \
  if (!tmp.ok()) ret ::brackwen::fail(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
