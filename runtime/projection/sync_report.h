// The result of one sync pass, the answer of POST "/local/v1/sync".
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_value.h"
#include "local-ipc/json/timestamp.h"
#include "runtime/projection/history_target.h"
#include "runtime/records/identity.h"

namespace brackwen::projection {

struct SyncReport {
  records::Actor actor;
  std::uint64_t conversations = 0;
  std::uint64_t messages_fetched = 0;
  std::uint64_t removed_threads = 0;
  json::Timestamp synced_at;
  std::uint64_t topics = 0;

  bool operator==(const SyncReport&) const = default;
};

// `topics` is the number of topic targets among `targets`.
SyncReport build_sync_report(const records::Actor& actor, std::span<const HistoryTarget> targets,
                             std::uint64_t topics, std::uint64_t messages_fetched,
                             std::uint64_t removed_threads, json::Timestamp now);

// The report as a JSON object with its members (and the actor's) in sorted
// order.
json::Json sync_report_json(const SyncReport& report);
// Compact JSON text of the report.
Result<std::string, Error> write_sync_report(const SyncReport& report);

}  // namespace brackwen::projection
