#include "local-ipc/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brackwen::ipc {
namespace {

TEST(Utf8, RefusesIllFormedInput) {
  const char* const ill_formed[] = {
      "\xFF",              // never a UTF-8 byte
      "\xC3",              // truncated
      "\xC0\xAF",          // overlong "/"
      "\xE0\x80\xAF",      // overlong "/"
      "\xED\xA0\x80",      // surrogate U+D800
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "a\x80z",            // lone continuation byte
  };
  for (const char* bytes : ill_formed) {
    EXPECT_FALSE(is_valid_utf8(bytes)) << bytes;
    EXPECT_EQ(utf8_lower_full(bytes), std::nullopt);
  }
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
}

TEST(Utf8, LowerCasesEachCharacterWithItsFullMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABC-xyz.09", "abc-xyz.09"},
      {"B\xC3\x9C"
       "CHER",
       "b\xC3\xBC"
       "cher"},                                                  // Ü
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ, no final sigma
      {"\xC4\xB0", "i\xCC\x87"},                                 // İ -> i + U+0307
      {"\xE2\x84\xAA", "k"},                                     // Kelvin sign
      {"\xE2\x84\xA6", "\xCF\x89"},                              // Ohm sign
      {"\xC7\x85", "\xC7\x86"},                                  // title case ǅ
      {"\xC4\x80\xC4\x81", "\xC4\x81\xC4\x81"},                  // Ā ā
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret 𐐀
      {"\xC3\x9F\xE2\x82\xAC", "\xC3\x9F\xE2\x82\xAC"},          // ß € unchanged
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(utf8_lower_full(input), expected) << input;
  }
}

}  // namespace
}  // namespace brackwen::ipc
