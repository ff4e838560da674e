/*
 * Reads the faults that tests set and picks the one that applies to a request. parse_fault turns
 * JSON text into a Fault and reports bad input as an "invalid_fault" error. FaultSet keeps faults
 * in the order they were added, and take walks that order, so an earlier fault wins over a later
 * one that also matches. The set holds no lock of its own.
 */
#include "testing/fake_remote/faults.h"

#include <nlohmann/json.hpp>

#include "local-ipc/json_strict.h"

namespace brackwen::fake_remote {

namespace {

struct ActionName {
  std::string_view name;
  FaultAction action;
};

constexpr ActionName kActions[] = {
    {"none", FaultAction::none},
    {"drop", FaultAction::drop},
    {"status", FaultAction::status},
    {"wrong_actor", FaultAction::wrong_actor},
    {"repeated_actor", FaultAction::repeated_actor},
    {"no_actor", FaultAction::no_actor},
    {"oversized", FaultAction::oversized},
    {"truncated", FaultAction::truncated},
    {"redirect", FaultAction::redirect},
    {"stalled", FaultAction::stalled},
    {"reply", FaultAction::reply},
};

Error invalid(std::string message) { return Error{"invalid_fault", std::move(message)}; }

}  // namespace

Result<Fault> parse_fault(std::string_view json_text) {
  auto parsed = ipc::parse_json_strict(json_text);
  if (!parsed) return fail(invalid("the fault is not JSON"));
  const nlohmann::ordered_json& json = *parsed;
  if (!json.is_object()) return fail(invalid("the fault must be an object"));
  Fault fault;
  // value() falls back to its default only when the key is absent; a key of the wrong type throws.
  // The catch below turns that, and any failed at() or get(), into an "invalid_fault" error.
  try {
    if (!json.contains("path")) return fail(invalid("\"path\" is required"));
    fault.path = json.at("path").get<std::string>();
    fault.method = json.value("method", "");
    fault.sticky = json.value("sticky", false);
    fault.delay = std::chrono::milliseconds(json.value("delay_ms", 0));
    const std::string action = json.value("action", "none");
    bool known = false;
    for (const auto& entry : kActions) {
      if (entry.name == action) {
        fault.action = entry.action;
        known = true;
      }
    }
    if (!known) return fail(invalid("unknown action \"" + action + "\""));
    fault.status = json.value("status", 0);
    fault.code = json.value("code", "");
    fault.actor = json.value("actor", "");
    fault.size = json.value("size", std::size_t{0});
    fault.location = json.value("location", "");
    fault.chunked = json.value("chunked", false);
    fault.stall = std::chrono::milliseconds(json.value("stall_ms", 0));
    fault.body = json.value("body", "");
    // Only reply gets a default status. A status action without "status" keeps 0 and is refused by
    // the range check below.
    if (fault.action == FaultAction::reply && fault.status == 0) fault.status = 200;
    // Either [[name, value], ...], which may repeat a name, or {name: value}.
    if (json.contains("headers") && json.at("headers").is_object()) {
      for (const auto& [name, value] : json.at("headers").items()) {
        fault.headers.emplace_back(name, value.get<std::string>());
      }
    } else if (json.contains("headers")) {
      // at(0) and at(1) throw on an entry with fewer than two elements, so a short pair is refused
      // as malformed.
      for (const auto& pair : json.at("headers")) {
        fault.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
      }
    }
  } catch (const nlohmann::json::exception& error) {
    return fail(invalid(std::string("malformed fault: ") + error.what()));
  }
  if ((fault.action == FaultAction::status || fault.action == FaultAction::reply) &&
      (fault.status < 100 || fault.status > 599)) {
    return fail(invalid("\"status\" must be an HTTP status"));
  }
  return fault;
}

bool path_matches(std::string_view pattern, std::string_view path) {
  // Glob with "*" only: iterative match with one backtrack point.
  std::size_t p = 0, s = 0, star = std::string_view::npos, resume = 0;
  // On a mismatch the last "*" takes one more character and matching resumes after it. With "a*c"
  // and "abcc", the star first takes nothing, then "b", then "bc" once the pattern has run out
  // with a "c" left over, and the final "c" matches.
  while (s < path.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = s;
    } else if (p < pattern.size() && pattern[p] == path[s]) {
      ++p;
      ++s;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

int FaultSet::add(Fault fault) {
  // Ids start at 1, and clear() leaves the counter alone, so an id is not given out again after
  // clearing.
  fault.id = next_id_++;
  faults_.push_back(std::move(fault));
  return faults_.back().id;
}

std::optional<Fault> FaultSet::take(std::string_view method, std::string_view path) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if ((!it->method.empty() && it->method != method) || !path_matches(it->path, path)) continue;
    // Copied before the erase, which destroys the element and invalidates the iterator. Returning
    // at once keeps the loop from stepping on from it.
    Fault fault = *it;
    if (!fault.sticky) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

}  // namespace brackwen::fake_remote
