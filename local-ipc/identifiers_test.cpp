/*
 * Runs one table of texts and prefixes through the identifier check. The rows cover a valid
 * identifier of each kind and ways to miss by one detail: length, letter case, prefix or a single
 * character.
 */
#include "local-ipc/identifiers.h"

#include <gtest/gtest.h>

#include <string>

namespace brackwen::ipc {
namespace {

// Holds all sixteen accepted digits twice, so every valid row tries each allowed character.
const std::string kDigits = "0123456789abcdef0123456789abcdef";

TEST(IsPrefixedHexId, Table) {
  struct Case {
    // Owned, because most rows are concatenated and a view of the temporary would dangle.
    std::string text;
    std::string_view prefix;
    bool expected;
  };
  const Case cases[] = {
      {"usr_" + kDigits, kUserPrefix, true},
      {"agtc_" + kDigits, kAgentConnectionPrefix, true},
      {"dev_" + kDigits, kDevicePrefix, true},
      {"topic_" + kDigits, kTopicPrefix, true},
      {"conv_" + kDigits, kConversationPrefix, true},
      {"msg_" + kDigits, kMessagePrefix, true},
      {"usr_0123456789abcdef0123456789abcdeF", kUserPrefix, false},  // upper-case digit
      {"usr_" + kDigits.substr(1), kUserPrefix, false},              // 31 digits
      {"usr_" + kDigits + "0", kUserPrefix, false},                  // 33 digits
      {"USR_" + kDigits, kUserPrefix, false},                        // upper-case prefix
      {"", kUserPrefix, false},
      {"usr_", kUserPrefix, false},
      {"usr_" + kDigits, kAgentConnectionPrefix, false},  // same 36 characters, other kind
      {"conv_" + kDigits, kTopicPrefix, false},
      {"xusr_" + kDigits.substr(1), kUserPrefix, false},  // right length, prefix not first
      {"usr_0123456789abcdef0123456789abcdeg", kUserPrefix, false},
      {"usr_0123456789abcdef 123456789abcdef", kUserPrefix, false},
      {std::string("usr_") + std::string(31, 'a') + '\0', kUserPrefix, false},
  };
  for (const Case& c : cases) {
    // Prints the row's input, since a failure in a loop would otherwise not tell which row it was.
    EXPECT_EQ(is_prefixed_hex_id(c.text, c.prefix), c.expected) << c.text << " / " << c.prefix;
  }
}

}  // namespace
}  // namespace brackwen::ipc
