// The text members that the Daemon's enroll options and management options
// both declare first, in the same order; the records differ after them.
#pragma once

#include <string>
#include <vector>

#include "local-ipc/json/struct_reader.h"

namespace brackwen::worker {

struct OptionTexts {
  std::string id;
  std::string name;
  std::string description;
  std::string repo;
  std::string baseline;
  std::string connection_id;
  std::string topic_id;
  std::string device_id;
  std::string credential_file;

  bool operator==(const OptionTexts&) const = default;
};

// Their fields, defaulted texts, for a reader to extend with the rest.
std::vector<json::Field> option_text_fields(OptionTexts& o);

}  // namespace brackwen::worker
