/*
 * Turns the worker's roster output and its state file into records. The roster goes through nested
 * field tables: the inventory reads its entries with `read_worker_entry`, which reads a workspace
 * with `read_workspace`, and the first error ends the whole read. The state file is parsed by the
 * ipc reader instead, and only the bound members are copied out of its listings.
 */
#include "runtime/records/managed_agents.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json/json_reader.h"
#include "local-ipc/managed_agents_file.h"

namespace brackwen::records {

using namespace json;
namespace {

// Field order matters, because a record may also arrive as an array bound by position: [[],null]
// gives `entries`, then `runtime`.
Result<Inventory, Error> read_inventory_value(const Json& value) {
  Inventory inventory;
  const Field fields[] = {
      {"entries", Presence::kRequired, into(inventory.entries, list_of(read_worker_entry))},
      {"runtime", Presence::kOptional, into(inventory.runtime, read_json_value)},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return inventory;
}

}  // namespace

Result<Inventory, Error> read_inventory(std::string_view text) {
  return read_json_text(text, read_inventory_value);
}

// `token` and `runnable` come last and have defaults, so an array of six elements is enough.
// `alias` also has a default, but the optional members after it must be given, so its position
// can't be skipped.
Result<WorkerEntry, Error> read_worker_entry(const Json& value) {
  WorkerEntry entry;
  const Field fields[] = {
      {"base", Presence::kRequired, into(entry.base, read_text)},
      {"id", Presence::kRequired, into(entry.id, read_text)},
      {"alias", Presence::kDefaulted, into(entry.alias, read_text)},
      {"settings", Presence::kOptional, into(entry.settings, read_json_value)},
      {"binding", Presence::kOptional, into(entry.binding, read_json_value)},
      {"workspace", Presence::kOptional, into(entry.workspace, read_workspace)},
      {"token", Presence::kDefaulted, into(entry.token, read_text)},
      {"runnable", Presence::kDefaulted, into(entry.runnable, read_bool)},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return entry;
}

// No member has a default here, so a workspace is either complete or refused, and with it the
// entry that holds it.
Result<Workspace, Error> read_workspace(const Json& value) {
  Workspace workspace;
  const Field fields[] = {
      {"owner", Presence::kRequired, into(workspace.owner, read_text)},
      {"available", Presence::kRequired, into(workspace.available, read_bool)},
      {"path", Presence::kRequired, into(workspace.path, read_path)},
      {"mode", Presence::kRequired, into(workspace.mode, read_text)},
      {"access", Presence::kRequired, into(workspace.access, read_text)},
      {"harness", Presence::kRequired, into(workspace.harness, read_text)},
      {"revision", Presence::kRequired, into(workspace.revision, read_u64)},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return workspace;
}

Result<std::vector<ManagedBinding>, Error> read_managed_agents_file(std::string_view text) {
  auto listed = ipc::read_managed_agents_text(text);
  if (!listed.ok()) return fail(std::move(listed).error());
  std::vector<ManagedBinding> bindings;
  bindings.reserve(listed->size());
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const ipc::ManagedAgentListing& entry = (*listed)[i];
    // Presence is looked up in the raw object, so "id":"" passes while an entry without `id` is
    // refused.
    for (const std::string_view name : {"id", "apiOrigin", "senderId", "connectionId"}) {
      if (!entry.raw.contains(name)) {
        // The error is wrapped from the inside out, member first and then entry index, so that it
        // locates the member within its entry.
        return fail(at_index(at_member(read_error("missing member"), name), i));
      }
    }
    const ipc::ManagedAgentConfig& c = entry.config;
    bindings.push_back(ManagedBinding{c.id, c.api_origin, c.sender_id, c.connection_id, c.device_id,
                                      c.topic_id, c.revision});
  }
  return bindings;
}

}  // namespace brackwen::records
