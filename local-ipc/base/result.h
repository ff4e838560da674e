// Errors as values: every fallible operation returns Result<T, E>, holding
// either its value or an error with a stable snake_case code.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace brackwen {

// The general error record: a stable code and, where one is fixed, the exact
// message the system prints.
struct Error {
  std::string code;
  std::string message;

  bool operator==(const Error&) const = default;
};

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> fail(E&& error) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
  Result(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Unexpected<G> error) : state_(std::in_place_index<1>, std::move(error.error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(state_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

 private:
  std::variant<T, E> state_;
};

// Result of an operation that yields nothing on success.
struct Ok {
  bool operator==(const Ok&) const = default;
};

template <class E>
class [[nodiscard]] Result<void, E> : public Result<Ok, E> {
 public:
  using Result<Ok, E>::Result;
  Result() : Result<Ok, E>(Ok{}) {}
};

}  // namespace brackwen

// Propagates the error of an expression of type Result<_, E> out of a function
// that returns Result<_, E>.
#define BRACKWEN_TRY(expr)                                          \
  do {                                                              \
    auto brackwen_try_result_ = (expr);                             \
    if (!brackwen_try_result_.ok())                                 \
      return ::brackwen::fail(std::move(brackwen_try_result_).error()); \
  } while (0)
