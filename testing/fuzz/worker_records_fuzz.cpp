// The worker's strict record readers, one target each. The journal and the
// binding must also come back unchanged through their writers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local-ipc/json/struct_reader.h"
#include "testing/fuzz/fuzz_target.h"
#include "worker/types/enroll_request.h"
#include "worker/types/event_envelope.h"
#include "worker/types/harness_binding.h"
#include "worker/types/journal.h"
#include "worker/types/legacy_config.h"
#include "worker/types/manage_request.h"

namespace {

using namespace brackwen;

void read_event_envelope(std::string_view text) { (void)worker::wire::parse_event_envelope(text); }
void read_inbox_envelope(std::string_view text) { (void)worker::wire::parse_inbox_envelope(text); }
void read_enroll_request(std::string_view text) {
  (void)worker::enroll::parse_enroll_request(text);
}
void read_enroll_options(std::string_view text) {
  (void)worker::enroll::parse_enroll_options(text);
}
void read_access_target(std::string_view text) {
  (void)worker::management::parse_access_target(text);
}
void read_manage_request(std::string_view text) {
  const auto request = worker::management::parse_manage_request(text);
  if (request.ok()) (void)worker::management::parse_manage_options(request->options);
}
void read_manage_options(std::string_view text) {
  (void)worker::management::parse_manage_options(text);
}
void read_settings_update(std::string_view text) {
  (void)worker::management::parse_settings_update(text);
}

// Reads `text` as a state document with `reader`; a record that reads must
// be written, read back equal, and written again to the same bytes.
template <class Reader, class Writer>
void round_trip(std::string_view text, Reader reader, Writer writer) {
  auto document = json::parse_state_document(text);
  if (!document.ok()) return;
  auto record = reader(document->root());
  if (!record.ok()) return;
  auto written = writer(*record);
  if (!written.ok()) return;  // a path with no Unicode form
  auto again = json::parse_state_document(*written);
  if (!again.ok()) std::abort();
  auto reread = reader(again->root());
  if (!reread.ok() || !(*reread == *record)) std::abort();
  auto rewritten = writer(*reread);
  if (!rewritten.ok() || *rewritten != *written) std::abort();
}

void read_journal(std::string_view text) {
  round_trip(text, worker::journal::journal_record_from_value,
             worker::journal::write_journal_record);
}

void read_binding(std::string_view text) {
  round_trip(text, worker::jcode::jcode_binding_from_value, worker::jcode::write_jcode_binding);
}

// The strict legacy configuration, and the legacy job as a run's first
// journal reads it.
void read_legacy_config(std::string_view text) { (void)worker::legacy::parse_legacy_config(text); }
void read_legacy_job(std::string_view text) {
  auto document = json::parse_state_document(text);
  if (!document.ok()) return;
  const auto job = worker::journal::legacy_job_from_value(document->root());
  if (job.ok()) (void)worker::journal::is_busy(*job);
}

}  // namespace

namespace brackwen::fuzz {

std::span<const FuzzTarget> area_targets() {
  static constexpr FuzzTarget kTargets[] = {
      {"event_envelope", read_event_envelope},
      {"inbox_envelope", read_inbox_envelope},
      {"enroll_request", read_enroll_request},
      {"enroll_options", read_enroll_options},
      {"access_target", read_access_target},
      {"manage_request", read_manage_request},
      {"manage_options", read_manage_options},
      {"settings_update", read_settings_update},
      {"journal", read_journal},
      {"binding", read_binding},
      {"legacy_config", read_legacy_config},
      {"legacy_job", read_legacy_job},
  };
  return kTargets;
}

}  // namespace brackwen::fuzz
