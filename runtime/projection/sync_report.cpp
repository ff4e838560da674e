/*
 * Turns the outcome of a pass into a report value, then a JSON object, then compact text. The
 * numbers are taken as the caller counted them, except for the conversations, which are derived.
 */
#include "runtime/projection/sync_report.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/json_writer.h"

namespace brackwen::projection {

namespace {

// The actor as the report carries it: its members in sorted order, the
// optional ones only when present.
json::Json actor_json(const records::Actor& actor) {
  // Members are assigned in alphabetical order, so a new one belongs at its sorted place.
  json::Json object = json::Json::object();
  object["id"] = actor.id;
  if (actor.scopes) object["scopes"] = *actor.scopes;
  if (actor.topic_id) object["topic_id"] = *actor.topic_id;
  object["type"] = actor.type;
  return object;
}

}  // namespace

SyncReport build_sync_report(const records::Actor& actor, std::span<const HistoryTarget> targets,
                             std::uint64_t topics, std::uint64_t messages_fetched,
                             std::uint64_t removed_threads, json::Timestamp now) {
  SyncReport report;
  report.actor = actor;
  // Twelve targets of which three are topics give nine conversations. The subtraction is unsigned,
  // so topics must not exceed the number of targets or the result wraps.
  report.conversations = targets.size() - topics;
  report.messages_fetched = messages_fetched;
  report.removed_threads = removed_threads;
  report.synced_at = now;
  report.topics = topics;
  return report;
}

json::Json sync_report_json(const SyncReport& report) {
  json::Json object = json::Json::object();
  object["actor"] = actor_json(report.actor);
  object["conversations"] = report.conversations;
  object["messages_fetched"] = report.messages_fetched;
  object["removed_threads"] = report.removed_threads;
  // The time goes out as RFC 3339 text, unlike the counts, which stay numbers.
  object["synced_at"] = json::format_rfc3339(report.synced_at);
  object["topics"] = report.topics;
  return object;
}

Result<std::string, Error> write_sync_report(const SyncReport& report) {
  return json::write_json(sync_report_json(report));
}

}  // namespace brackwen::projection
