/*
 * Runs the early-return macros through small digit parsers, in plain functions and in coroutines,
 * and checks that both give the same sum or the same first error. The statement-only macros are
 * exercised by all_digits and by an extra step inside the coroutine.
 */
#include "local-ipc/try.h"

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "testing/run_to_end.h"

namespace brackwen {
namespace {

namespace asio = boost::asio;

// The error message is the offending character, which lets the tests tell which position failed.
Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(Error{"not_a_digit", std::string(1, c)});
  return c - '0';
}

// `text` needs at least two characters, as at() throws beyond the end. A failing first digit
// returns before the second is read.
Result<int> sum_of_two(const std::string& text) {
  BRACKWEN_ASSIGN_OR_RETURN(const int first, parse_digit(text.at(0)));
  BRACKWEN_ASSIGN_OR_RETURN(const int second, parse_digit(text.at(1)));
  return first + second;
}

Result<void> all_digits(const std::string& text) {
  for (char c : text) BRACKWEN_TRY(parse_digit(c));
  return {};
}

asio::awaitable<Result<int>> parse_digit_later(char c) { co_return parse_digit(c); }

asio::awaitable<Result<int>> sum_of_two_later(std::string text) {
  BRACKWEN_CO_ASSIGN_OR_RETURN(const int first, co_await parse_digit_later(text.at(0)));
  // Checks the second digit and drops its value, so for "3y" the error leaves here and the next
  // line is not reached.
  BRACKWEN_CO_TRY(co_await parse_digit_later(text.at(1)));
  BRACKWEN_CO_ASSIGN_OR_RETURN(const int second, co_await parse_digit_later(text.at(1)));
  co_return first + second;
}

Result<int> run(asio::awaitable<Result<int>> work) {
  asio::io_context io;
  return testing::run_to_end(io, std::move(work));
}

TEST(ResultHelpers, AssignOrReturnInFunctionsAndCoroutines) {
  struct Case {
    std::string text;
    std::optional<int> sum;
    std::string failed_at;
  };
  const Case cases[] = {{"34", 7, ""}, {"x4", std::nullopt, "x"}, {"3y", std::nullopt, "y"}};
  for (const Case& c : cases) {
    for (const Result<int>& got : {sum_of_two(c.text), run(sum_of_two_later(c.text))}) {
      if (c.sum) {
        ASSERT_TRUE(got.ok()) << c.text;
        EXPECT_EQ(*got, *c.sum);
      } else {
        ASSERT_FALSE(got.ok()) << c.text;
        EXPECT_EQ(got.error(), (Error{"not_a_digit", c.failed_at}));
      }
    }
  }
  EXPECT_TRUE(all_digits("123").ok());
  EXPECT_EQ(all_digits("1z3").error().message, "z");
}

}  // namespace
}  // namespace brackwen
