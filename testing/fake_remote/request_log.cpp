/*
 * Keeps a copy of each request passed to add() and writes the list out as JSON, in the order the
 * requests were added.
 */
#include "testing/fake_remote/request_log.h"

#include <nlohmann/json.hpp>

#include "local-ipc/sha256.h"

namespace brackwen::fake_remote {

void RequestLog::add(const Request& request, int fault) {
  LoggedRequest entry;
  // clear() leaves the counter alone, so indexes go on rising and are not reused after the log is
  // emptied.
  entry.index = next_index_++;
  entry.method = request.method;
  entry.target = request.target;
  entry.headers = request.headers;
  entry.body_size = request.body.size();
  // Size and hash come from the full body, before the copy below is cut. A body of 1048577 bytes
  // is kept as 1048576, and to_json() then reports it as truncated because the kept size is
  // smaller.
  entry.body_sha256 = ipc::sha256_hex(request.body);
  entry.body = request.body.substr(0, kLoggedBodyLimit);
  entry.fault = fault;
  entries_.push_back(std::move(entry));
}

std::string RequestLog::to_json() const {
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& entry : entries_) {
    nlohmann::ordered_json item;
    item["index"] = entry.index;
    item["method"] = entry.method;
    item["target"] = entry.target;
    item["headers"] = nlohmann::ordered_json::array();
    for (const auto& [name, value] : entry.headers) {
      item["headers"].push_back(nlohmann::ordered_json::array({name, value}));
    }
    item["body"] = entry.body;
    item["body_size"] = entry.body_size;
    item["body_truncated"] = entry.body.size() < entry.body_size;
    item["body_sha256"] = entry.body_sha256;
    item["fault"] = entry.fault;
    items.push_back(std::move(item));
  }
  nlohmann::ordered_json json;
  json["items"] = std::move(items);
  // Bodies may hold any bytes; invalid UTF-8 is replaced rather than refused.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace brackwen::fake_remote
