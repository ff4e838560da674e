#include "runtime/projection/parse_memo.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "local-ipc/base/result.h"

namespace brackwen::projection {
namespace {

// A reader that counts its calls and refuses the text "bad".
struct CountingReader {
  int* calls;
  Result<std::string, Error> operator()(std::string_view text) const {
    ++*calls;
    if (text == "bad") return fail(Error{"bad", "bad text"});
    return std::string(text) + "!";
  }
};

TEST(ParseMemoTest, ParsesOnlyTextItHasNotJustSeen) {
  ParseMemo<std::string> memo;
  int calls = 0;
  const CountingReader reader{&calls};
  const struct {
    std::string_view text;
    bool ok;
    int calls_after;
  } steps[] = {
      {"a", true, 1},    {"a", true, 1},     // the same text again is not parsed again
      {"b", true, 2},    {"a", true, 3},     // a changed text is parsed afresh
      {"bad", false, 4}, {"bad", false, 5},  // a failure is never kept
      {"a", true, 6},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    auto value = memo.read(step.text, reader);
    ASSERT_EQ(value.ok(), step.ok);
    if (step.ok) {
      EXPECT_EQ(*value, std::string(step.text) + "!");
    }
    EXPECT_EQ(calls, step.calls_after);
  }
}

}  // namespace
}  // namespace brackwen::projection
