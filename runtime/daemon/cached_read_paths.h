// Which cached read a path asks for: the remote service's routes that the
// cache answers, and the Daemon's own unread route.
#pragma once

#include <string_view>

#include "runtime/projection/snapshot.h"

namespace brackwen::daemon {

// "/v1/me" (Humans) and "/v1/agent/status": the identity; "/local/v1/unread":
// the unread total; "/v1/mobile/changes": changes;
// "/v1/conversations/reply-preparations": the preparations; each list route
// of a catalog kind: a page of that list; "/v1/topics/{id}" and
// "/v1/dm/{id}", each optionally followed by "/messages", with a well-formed
// identifier of the kind: the room. Any other path holds nothing cached.
projection::CachedRead cached_read_for_path(std::string_view path);

}  // namespace brackwen::daemon
