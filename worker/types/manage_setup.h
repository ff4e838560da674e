// The members that every request on the standard input of `manage` declares
// last, in the same order, whatever its action: how the Agent's workspace is
// set up.
#pragma once

#include <string>
#include <vector>

#include "local-ipc/json/struct_reader.h"

namespace brackwen::worker {

struct ManageSetup {
  std::vector<std::string> initial_files;
  bool initialize_repo = false;
  bool reuse = false;
  std::string mode;

  bool operator==(const ManageSetup&) const = default;
};

// Their fields, each defaulted, for a reader to put after its own.
std::vector<json::Field> manage_setup_fields(ManageSetup& setup);

}  // namespace brackwen::worker
