/*
 * Turns a request path into the cached read that answers it. Fixed routes are compared whole, then
 * the list routes of the catalog kinds are tried, and what remains is split into pieces as a room
 * path. No store is touched, so a path without a cached read comes back as an ordinary value and
 * not as an error.
 */
#include "runtime/daemon/cached_read_paths.h"

#include <array>
#include <optional>

#include "local-ipc/local_api.h"
#include "runtime/projection/catalog_kinds.h"

namespace brackwen::daemon {

namespace {

constexpr std::string_view kMePath = "/v1/me";
constexpr std::string_view kAgentStatusPath = "/v1/agent/status";
constexpr std::string_view kChangesPath = "/v1/mobile/changes";
constexpr std::string_view kPreparationsPath = "/v1/conversations/reply-preparations";
constexpr std::string_view kMessagesSegment = "messages";

// "{dm|topics}/{id}[/messages]" after "/v1/".
projection::CachedRead room_read(std::string_view path) {
  if (!path.starts_with(ipc::kRemoteApiPrefix)) return projection::UncachedRead{};
  std::string_view rest = path.substr(ipc::kRemoteApiPrefix.size());
  std::array<std::string_view, 3> pieces;
  std::size_t count = 0;
  // Empty pieces count too: "topics/x/" gives three, the last of them empty, which fails the
  // segment check below. A fourth piece ends the split at once.
  for (;;) {
    if (count == pieces.size()) return projection::UncachedRead{};
    const std::size_t slash = rest.find('/');
    pieces[count++] = rest.substr(0, slash);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::optional<projection::CatalogKind> kind;
  if (pieces[0] == "dm") kind = projection::CatalogKind::kConversations;
  if (pieces[0] == "topics") kind = projection::CatalogKind::kTopics;
  if (!kind || count < 2) return projection::UncachedRead{};
  // The identifier has to belong to the kind chosen by the first piece, so a Topic's identifier
  // under "dm" is uncached.
  auto room = projection::room_id_for_kind(pieces[1], *kind);
  if (!room) return projection::UncachedRead{};
  const bool messages = count == 3;
  if (messages && pieces[2] != kMessagesSegment) return projection::UncachedRead{};
  return projection::RoomRead{*kind, std::move(*room), messages};
}

}  // namespace

projection::CachedRead cached_read_for_path(std::string_view path) {
  if (path == kMePath) return projection::IdentityRead{.humans_only = true};
  if (path == kAgentStatusPath) return projection::IdentityRead{};
  if (path == ipc::kUnreadPath) return projection::UnreadRead{};
  if (path == kChangesPath) return projection::ChangesRead{};
  if (path == kPreparationsPath) return projection::PreparationsRead{};
  if (auto kind = projection::list_kind_for_path(path)) return projection::ListPageRead{*kind};
  return room_read(path);
}

}  // namespace brackwen::daemon
