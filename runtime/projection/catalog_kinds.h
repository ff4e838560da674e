// The four kinds of cached catalog items: their names in the cache tables,
// the remote list route of each and the prefix of their identifiers.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace brackwen::projection {

// In the order the sync walks them.
enum class CatalogKind { kTopics, kConversations, kFriends, kGrants };

struct CatalogKindInfo {
  CatalogKind kind;
  std::string_view name;        // the `kind` column of the cache tables
  std::string_view list_route;  // the remote service's list route
  std::string_view id_prefix;
};

inline constexpr std::array<CatalogKindInfo, 4> kCatalogKinds = {{
    {CatalogKind::kTopics, "topics", "/v1/topics", "topic_"},
    {CatalogKind::kConversations, "conversations", "/v1/dm", "conv_"},
    {CatalogKind::kFriends, "friends", "/v1/friends", "usr_"},
    {CatalogKind::kGrants, "grants", "/v1/agent/connections", "agtc_"},
}};

const CatalogKindInfo& kind_info(CatalogKind kind);
inline std::string_view kind_name(CatalogKind kind) { return kind_info(kind).name; }

// The kind whose name is exactly `name`.
std::optional<CatalogKind> kind_from_name(std::string_view name);
// The kind whose list route is exactly the whole `path`.
std::optional<CatalogKind> list_kind_for_path(std::string_view path);
// True when `id` is the kind's prefix followed by 32 lower-case hex digits.
bool is_catalog_id(std::string_view id, CatalogKind kind);
// The identifier of a room: only for topics and conversations, and only when
// it is a well-formed identifier of that kind.
std::optional<std::string> room_id_for_kind(std::string_view id, CatalogKind kind);

}  // namespace brackwen::projection
