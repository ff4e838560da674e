/*
 * Turns state values into text and puts them on disk by atomic replacement, and clears away
 * temporary files that were left behind. The JSON writers serialise first and then pass through
 * write_state_bytes, which applies the cap, checks the name and probes the target before
 * write_json_atomic does the replacement. The retired marker and the jcode binding bring their own
 * text and join at write_state_bytes. Cleanup depends on the temporary names: the sweep recognises
 * the random worker names, while the binding's fixed name has its own removal function.
 */
#include "worker/registry/state_write.h"

#include <algorithm>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <nlohmann/json.hpp>

#include "worker/registry/managed_entries.h"

namespace brackwen::worker {
namespace {

constexpr std::string_view kWorkerTemporaryPrefix = ".worker-";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::size_t kTemporaryHexDigits = 32;
// A sweep looks at no more entries than this in one pass.
constexpr std::size_t kSweepListLimit = 65536;

IoError too_large() { return IoError::fixed(IoKind::kInvalidData, ipc::kFileTooLarge); }

// ".worker-" and a fresh version-4 UUID as 32 lower-case hex digits.
std::string worker_temporary_name() {
  const boost::uuids::uuid id = boost::uuids::random_generator()();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kWorkerTemporaryPrefix);
  // High half first: the byte 0xA7 becomes "a7", so the 16 bytes of a UUID give the 32 digits that
  // is_worker_temporary_name expects.
  for (std::uint8_t byte : id) {
    name += kHex[byte >> 4];
    name += kHex[byte & 0xF];
  }
  name += kTemporarySuffix;
  return name;
}

// Members of every object in ascending byte order, at every depth.
nlohmann::json sorted(const StateJson& value) { return nlohmann::json(value); }

IoResult<void> probe_target(const ipc::PrivateDir& dir, std::string_view name) {
  // Opened only for the checks that go with opening; the descriptor is not used further. A missing
  // target passes, as a first write creates it.
  auto existing = ipc::open_in_private_dir(dir, std::string(name), ipc::kOpenRead, false,
                                           ipc::OwnerMode::kFile);
  if (!existing && existing.error().kind != IoKind::kNotFound) {
    return fail(std::move(existing).error());
  }
  return {};
}

}  // namespace

bool is_worker_temporary_name(std::string_view name) {
  if (!name.starts_with(kWorkerTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) return false;
  // The subtraction can't wrap: no ending of the prefix is also a beginning of the suffix, so a
  // name that matched both holds at least 8 + 4 characters. A full name has 8 + 32 + 4 = 44.
  const std::string_view digits =
      name.substr(kWorkerTemporaryPrefix.size(),
                  name.size() - kWorkerTemporaryPrefix.size() - kTemporarySuffix.size());
  return digits.size() == kTemporaryHexDigits &&
         std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

IoResult<bool> write_json_atomic(const ipc::PrivateDir& dir, std::string_view name,
                                 std::string_view bytes, Deadline deadline, const Clock& clock) {
  BRACKWEN_TRY(check_state_file_name(name));
  ipc::AtomicWriteOptions options;
  // The choice rests on the target name alone, so any write to the binding's name uses the fixed
  // temporary, whichever function it came through.
  options.temporary_name =
      name == kJcodeBindingName ? std::string(kJcodeBindingTemporary) : worker_temporary_name();
  if (deadline) {
    // The clock is held by reference, so it must outlive the write; the deadline is copied.
    // Without a deadline no test is set here.
    options.still_wanted = [&clock, at = *deadline] { return clock.now_utc() < at; };
  }
  return ipc::write_private_file_atomic(dir, name, bytes, options);
}

IoResult<std::string> serialize_state_json(const StateJson& value) {
  std::string text;
  // dump() throws on a string that is not valid UTF-8; the catch turns that into an IoError so
  // that no JSON exception reaches the callers.
  try {
    text = sorted(value).dump();
  } catch (const nlohmann::json::exception&) {
    return fail(IoError::fixed(IoKind::kInvalidData, "state value does not serialise"));
  }
  if (text.size() > kStateFileCap) return fail(too_large());
  return text;
}

IoResult<bool> write_state_bytes(const ipc::PrivateDir& dir, std::string_view name,
                                 std::string_view bytes, Deadline deadline, const Clock& clock) {
  // Checked here as well because callers with ready-made text never pass through
  // serialize_state_json. A text of exactly the cap is accepted.
  if (bytes.size() > kStateFileCap) return fail(too_large());
  BRACKWEN_TRY(check_state_file_name(name));
  BRACKWEN_TRY(probe_target(dir, name));
  return write_json_atomic(dir, name, bytes, deadline, clock);
}

IoResult<bool> write_state_json(const ipc::PrivateDir& dir, std::string_view name,
                                const StateJson& value, Deadline deadline, const Clock& clock) {
  auto text = serialize_state_json(value);
  if (!text) return fail(std::move(text).error());
  return write_state_bytes(dir, name, *text, deadline, clock);
}

IoResult<bool> write_managed_agents_json(const StateRoot& root,
                                         const std::vector<ManagedEntry>& entries,
                                         Deadline deadline, const Clock& clock) {
  StateJson array = StateJson::array();
  // Entries are written in the order of the vector; only the members inside each object get
  // sorted.
  for (const ManagedEntry& entry : entries) array.push_back(entry.raw);
  return write_state_json(root.dir(), kManagedAgentsName, array, deadline, clock);
}

IoResult<bool> write_agent_json_file(const StateRoot& root, std::string_view name,
                                     const StateJson& value, Deadline deadline,
                                     const Clock& clock) {
  return write_state_json(root.dir(), name, value, deadline, clock);
}

IoResult<void> write_retired_marker(const StateRoot& root, std::string_view id, bool retired) {
  auto name = agent_state_file_name(id, "retired");
  if (!name) return fail(std::move(name).error());
  // No deadline is given, so the write has no time limit and only its error matters to the caller.
  auto written = write_state_bytes(root.dir(), *name, retired ? "true" : "false", std::nullopt);
  if (!written) return fail(std::move(written).error());
  return {};
}

IoResult<bool> write_jcode_binding_json(const ipc::PrivateDir& home, const jcode::Binding& binding,
                                        Deadline deadline, const Clock& clock) {
  // This text skips serialize_state_json, so its members stay in the order the binding writer gave
  // them.
  auto text = jcode::write_jcode_binding(binding);
  if (!text) return fail(IoError::fixed(IoKind::kInvalidData, "binding does not serialise"));
  return write_state_bytes(home, kJcodeBindingName, *text, deadline, clock);
}

IoResult<void> remove_stale_jcode_binding_tmp(const ipc::PrivateDir& home) {
  auto removed = ipc::remove_private_file(home, kJcodeBindingTemporary);
  // A file that is already absent is the wanted end state, so kNotFound becomes success.
  if (!removed && removed.error().kind != IoKind::kNotFound) return removed;
  return {};
}

IoResult<std::size_t> sweep_stale_temporaries(const StateRoot& root,
                                              std::chrono::system_clock::time_point now) {
  auto names = ipc::list_dir_names(root.dir(), kSweepListLimit);
  if (!names) return fail(std::move(names).error());
  std::size_t removed = 0;
  for (const std::string& name : *names) {
    // Everything else in the root, including the state files themselves, is passed over on its
    // name before it is opened.
    if (!is_worker_temporary_name(name)) continue;
    auto file =
        ipc::open_in_private_dir(root.dir(), name, ipc::kOpenRead, false, ipc::OwnerMode::kFile);
    if (!file) continue;  // gone meanwhile, or not ours to remove
    // The time is read from the open descriptor, not by looking the name up again.
    auto changed = ipc::modified_time(file->get());
    // A file whose time can't be read is kept. So is one exactly an hour old, or one dated after
    // `now`, whose age comes out negative; one of 61 minutes goes.
    if (!changed || now - *changed <= kStaleTemporaryAge) continue;
    // A failed removal is left out of the count and does not stop the sweep.
    if (ipc::remove_private_file(root.dir(), name)) ++removed;
  }
  return removed;
}

}  // namespace brackwen::worker
