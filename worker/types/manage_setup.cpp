/*
 * Binds the four shared setup members to a `ManageSetup` that must outlive the returned rows. Each
 * may be absent, but a null `initialFiles` or `reuse` is refused.
 */
#include "worker/types/manage_setup.h"

namespace brackwen::worker {

std::vector<json::Field> manage_setup_fields(ManageSetup& s) {
  return {
      {"initialFiles", json::Presence::kDefaulted,
       json::into(s.initial_files, json::sequence_of(json::string_value))},
      {"initializeRepo", json::Presence::kDefaulted,
       json::into(s.initialize_repo, json::bool_value)},
      {"reuse", json::Presence::kDefaulted, json::into(s.reuse, json::bool_value)},
      json::defaulted_text_field("mode", s.mode),
  };
}

}  // namespace brackwen::worker
