/*
 * Answers questions about catalog kinds from the kCatalogKinds table, by position for a known kind
 * and by exact match for a name or route. The identifier checks take their prefix from the same
 * table.
 */
#include "runtime/projection/catalog_kinds.h"

#include "runtime/records/identifiers.h"

namespace brackwen::projection {

const CatalogKindInfo& kind_info(CatalogKind kind) {
  // The enum value is the index, so rows must stay in enum order: kFriends is 2 and finds the
  // third row.
  return kCatalogKinds[static_cast<std::size_t>(kind)];
}

std::optional<CatalogKind> kind_from_name(std::string_view name) {
  for (const CatalogKindInfo& info : kCatalogKinds) {
    if (info.name == name) return info.kind;
  }
  return std::nullopt;
}

std::optional<CatalogKind> list_kind_for_path(std::string_view path) {
  for (const CatalogKindInfo& info : kCatalogKinds) {
    if (info.list_route == path) return info.kind;
  }
  return std::nullopt;
}

bool is_catalog_id(std::string_view id, CatalogKind kind) {
  return records::is_prefixed_hex_id(id, kind_info(kind).id_prefix);
}

std::optional<std::string> room_id_for_kind(std::string_view id, CatalogKind kind) {
  if (kind != CatalogKind::kTopics && kind != CatalogKind::kConversations) return std::nullopt;
  if (!is_catalog_id(id, kind)) return std::nullopt;
  return std::string(id);
}

}  // namespace brackwen::projection
