/*
 * Hashes four texts into one fixed-length identifier, separating them so that "ab", "c" and "a",
 * "bc" do not give the same input.
 */
#include "local-ipc/local_id.h"

#include "local-ipc/sha256.h"

namespace brackwen::ipc {

std::string derive_local_id(std::string_view a, std::string_view b, std::string_view c,
                            std::string_view d) {
  std::string joined;
  joined.append(a).push_back('\0');
  joined.append(b).push_back('\0');
  joined.append(c).push_back('\0');
  joined.append(d);
  return sha256_hex(joined).substr(0, 32);
}

}  // namespace brackwen::ipc
