/*
 * Checks the digests against known values and the order of the hex digits.
 */
#include "local-ipc/sha256.h"

#include <gtest/gtest.h>

namespace brackwen::ipc {
namespace {

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the bytes after the NUL, where a plain literal would stop.
  EXPECT_EQ(sha256_hex(std::string_view("a\0b", 3)),
            "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138")
      << "embedded NUL bytes are hashed";
}

TEST(HexLower, HighNibbleFirst) {
  // 0x0F shows that a leading zero is kept.
  const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
  EXPECT_EQ(hex_lower(bytes), "000fa5ff");
}

}  // namespace
}  // namespace brackwen::ipc
