/*
 * Reads the name into a fixed buffer with room for HOST_NAME_MAX characters and a terminator.
 */
#include "local-ipc/platform/host_name.h"

#include <unistd.h>

#include <climits>

namespace brackwen::ipc {

std::optional<std::string> host_name() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host) != 0) return std::nullopt;
  // A name that had to be cut may come back without its terminator.
  host[HOST_NAME_MAX] = '\0';
  return std::string(host);
}

}  // namespace brackwen::ipc
