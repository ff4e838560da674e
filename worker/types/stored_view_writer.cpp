/*
 * Builds the JSON text of a stored view by appending the members one after another in ascending
 * key order, so the order of the appends is the order of the keys. A set last_seen selects the
 * ready form and adds inboxReady and lastSeen. The first append that fails ends the write, and the
 * partial text is dropped.
 */
#include "worker/types/stored_view_writer.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "local-ipc/json/json_writer.h"

namespace brackwen::worker::view {
namespace {

using json::Json;

// An absent member, or an entry that is null or no object, is written as an empty string, so the
// key stays in the output.
Result<void, Error> append_entry_member(std::string& out, const Json* entry, const char* name) {
  if (entry != nullptr && entry->is_object()) {
    if (auto found = entry->find(name); found != entry->end()) {
      return json::append_sorted_json(out, *found);
    }
  }
  out += R"("")";
  return {};
}

// Gives 0 for a missing, fractional or negative revision. Unsigned values are read first because
// 18446744073709551615 does not fit the signed read; -4 takes the signed path and becomes 0.
std::uint64_t entry_revision(const Json* entry) {
  if (entry == nullptr || !entry->is_object()) return 0;
  auto found = entry->find("revision");
  if (found == entry->end() || !found->is_number_integer()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  const auto signed_value = found->get<std::int64_t>();
  return signed_value < 0 ? 0 : static_cast<std::uint64_t>(signed_value);
}

}  // namespace

Result<std::string, Error> write_stored_view(const ViewWrite& view) {
  const bool ready = view.last_seen.has_value();
  std::string out = R"({"baseline":)";
  BRACKWEN_TRY(append_entry_member(out, view.entry, "baseline"));
  out += R"(,"id":)";
  BRACKWEN_TRY(json::append_json_string(out, view.id));
  if (ready) {
    out += R"(,"inboxReady":true,"lastSeen":")";
    out += json::format_rfc3339(*view.last_seen);
    out += '"';
  }
  out += ready ? R"(,"online":true,"repo":)" : R"(,"online":false,"repo":)";
  BRACKWEN_TRY(append_entry_member(out, view.entry, "repo"));
  out += fmt::format(R"(,"revision":{},"status":"{}","workspace":)", entry_revision(view.entry),
                     ready ? "ready" : "connecting");
  BRACKWEN_TRY(json::append_json_string(out, view.workspace));
  out += '}';
  return out;
}

}  // namespace brackwen::worker::view
