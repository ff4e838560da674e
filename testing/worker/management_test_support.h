// Test support of the management command tests: a state root with managed
// entries and the identifiers the entries use.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "build_config.h"
#include "testing/worker/registry_test_support.h"
#include "worker/registry/text_rules.h"

namespace brackwen::worker::test {

// Builds managed entries as JSON and keeps them in the state root's managed-agents.json, which
// tests fill through write_entries() and read back through stored(). Entries share one origin,
// owner, topic and device, so only the id and the connection number tell them apart. The runnable
// variant also puts a token file on disk for each entry.
inline const std::string kHex = "0123456789abcdef0123456789abcdef";
inline const std::string kOrigin = "https://api.example.com";
inline const std::string kOwner = "usr_" + kHex;
inline const std::string kToken =
    std::string(build::kAgentTokenPrefix) + std::string(42, 'A') + "Q";

// Pads to 32 digits after the prefix for n from 0 to 99: 7 ends in "07", 12 in "12".
inline std::string connection(int n) {
  return "agtc_" + std::string(30, '0') + (n < 10 ? "0" : "") + std::to_string(n);
}

class ManagedStateTest : public StateRootTest {
 protected:
  // The credential path is only text here; no file is made for it.
  StateJson entry(const std::string& id, int n) {
    return StateJson{{"id", id},
                     {"name", "Agent " + id},
                     {"repo", "/srv/" + id},
                     {"baseline", "main"},
                     {"branch", managed_branch_name(id, kHex)},
                     {"apiOrigin", kOrigin},
                     {"connectionId", connection(n)},
                     {"topicId", "topic_" + kHex},
                     {"senderId", kOwner},
                     {"deviceId", "dev_" + kHex},
                     {"credentialFile", "/creds/" + id + ".token"},
                     {"harness", "jcode"},
                     {"jcode", "/usr/bin/jcode"},
                     {"revision", 3}};
  }
  void write_entries(const std::vector<StateJson>& entries) {
    // Starting from an array makes an empty list "[]" and not null.
    StateJson array = StateJson::array();
    for (const auto& e : entries) array.push_back(e);
    put("managed-agents.json", array.dump());
  }
  StateJson stored() { return StateJson::parse(contents("managed-agents.json")); }
};

// Entries that a run can serve: each with its credential file in place.
class RunnableStateTest : public ManagedStateTest {
 protected:
  void SetUp() override {
    ManagedStateTest::SetUp();
    // Beside the state directory, so names() does not list it.
    creds_ = temp_.path() / "creds";
    ASSERT_EQ(::mkdir(creds_.c_str(), 0700), 0);
  }
  StateJson runnable(const std::string& id, int n) {
    StateJson e = entry(id, n);
    // Needs creds_ to exist, since put_at() makes no directories.
    const fs::path credential = put_at(creds_ / (id + ".token"), kToken + "\n");
    e["credentialFile"] = credential.string();
    return e;
  }
  fs::path creds_;
};

}  // namespace brackwen::worker::test
