// One room whose history a sync pass keeps fresh, as the cache describes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/projection/catalog_kinds.h"
#include "runtime/records/pages.h"

namespace brackwen::projection {

struct HistoryTarget {
  CatalogKind kind = CatalogKind::kTopics;  // topics or conversations
  records::Metadata metadata;               // the cached body; its `id` is the room id
  // The history row's cursor; absent while the room has no history row.
  std::optional<std::string> cursor;
  // The history row's previous cursor; empty without a history row.
  std::string previous_cursor;
  // The larger of the history row's revision and the body's own (a Topic's
  // message_deletion_revision, a conversation's cleared_through_sequence).
  std::int64_t revision = 0;
};

}  // namespace brackwen::projection
