/*
 * Reads a JSON value as an instant under the state documents' own timestamp rule.
 */
#include "worker/types/state_time.h"

#include "local-ipc/json/struct_reader.h"

namespace brackwen::worker {

Result<json::Timestamp, Error> state_timestamp(const json::Json& value) {
  return json::timestamp_value(value, json::kStateTimestamp, kStateTimestampMessage);
}

}  // namespace brackwen::worker
