#include "local-ipc/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace brackwen::ipc {

namespace {

// Handed EVP_sha256(), OpenSSL 3 looks the implementation up in its
// provider store on every digest, which costs several times the digest of a
// short text, and every local request hashes its credential. The one
// looked up here is immutable and lives as long as the process.
const EVP_MD* sha256_method() {
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // Only an allocation failure inside OpenSSL can make this fail; a wrong
  // name would silently key state under another origin, so stop instead.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_method(), nullptr) !=
          1 ||
      length != digest.size()) {
    std::abort();
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256(bytes)); }

std::string hex_lower(std::span<const unsigned char> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace brackwen::ipc
