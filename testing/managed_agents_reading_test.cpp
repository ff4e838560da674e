// "managed-agents.json" is written by the worker and read by both programs:
// the Daemon for the seven members it needs, the worker for whole entries.
// Both must refuse the same malformed files, or one entry would mean two
// things.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "runtime/records/managed_agents.h"
#include "testing/temp_dir.h"
#include "worker/registry/managed_entries.h"
#include "worker/registry/text_rules.h"

namespace brackwen::testing {
namespace managed_agents_reading_test {

namespace fs = std::filesystem;

const std::string kHex = "0123456789abcdef0123456789abcdef";

std::string entry(int n, const std::string& extra = "") {
  const std::string id = "a" + std::to_string(n);
  std::string suffix = std::to_string(n);
  suffix = std::string(32 - suffix.size(), '0') + suffix;
  return R"({"id":")" + id + R"(","name":"Agent","repo":"/srv/)" + id +
         R"(","apiOrigin":"https://api.example.com","connectionId":"agtc_)" + suffix +
         R"(","topicId":"topic_)" + kHex + R"(","senderId":"usr_)" + kHex +
         R"(","credentialFile":"/c/t","claude":"/usr/bin/claude","claudeEnvFile":"/c/e")" + extra +
         "}";
}

worker::RegistryResult<std::vector<worker::ManagedEntry>> worker_read(const std::string& text) {
  TempDir temp;
  const fs::path root = temp.path() / "state";
  ::mkdir(root.c_str(), 0700);
  std::ofstream(root / "managed-agents.json", std::ios::binary) << text;
  ::chmod((root / "managed-agents.json").c_str(), 0600);
  auto opened = worker::open_state_dir_verified(root.string());
  if (!opened.ok()) return fail(worker::RegistryError::kConfig);
  return worker::read_managed_agents(*opened);
}

bool worker_reads(const std::string& text) { return worker_read(text).ok(); }

std::string fixture(const char* name) {
  std::ifstream in(fs::path(BRACKWEN_MANAGED_AGENTS_FIXTURES) / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ManagedAgentsReadingTest, BothProgramsRefuseTheSameFiles) {
  // The file's array and the entry are two levels; these add the rest.
  std::string nested_125 = "1";
  for (int i = 0; i < 125; ++i) nested_125 = "[" + nested_125 + "]";
  const std::string nested_126 = "[" + nested_125 + "]";
  std::string sixty_five = "[";
  for (int i = 0; i < 65; ++i) sixty_five += (i ? "," : "") + entry(i);
  sixty_five += "]";
  const struct {
    const char* what;
    std::string text;
    bool accepted;
  } cases[] = {
      {"valid", "[" + entry(1) + "," + entry(2) + "]", true},
      {"unknown member", "[" + entry(1, R"(,"later":{"x":[1,2]})") + "]", true},
      {"127 levels", "[" + entry(1, R"(,"deep":)" + nested_125) + "]", true},
      {"unknown member twice", "[" + entry(1, R"(,"x":1,"x":2)") + "]", false},
      {"declared member twice", "[" + entry(1, R"(,"connectionId":"agtc_)" + kHex + "\"") + "]",
       false},
      {"128 levels", "[" + entry(1, R"(,"deep":)" + nested_126) + "]", false},
      {"huge integer", "[" + entry(1, R"(,"big":18446744073709551616)") + "]", false},
      {"65 entries", sixty_five, false},
      {"not an array", entry(1), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(records::read_managed_agents_file(c.text).ok(), c.accepted) << c.what;
    EXPECT_EQ(worker_reads(c.text), c.accepted) << c.what;
  }
}

// The fixture files hold what a worker leaves behind; the Daemon must bind
// each entry to the same seven members the worker reads from it.
TEST(ManagedAgentsReadingTest, BothProgramsReadTheFixturesAlike) {
  const struct {
    const char* file;
    std::size_t entries;  // 0 with `accepted` false: both refuse
    bool accepted;
  } cases[] = {
      {"two_agents.json", 2, true},
      {"empty.json", 0, true},
      {"repeated_connection_id.json", 0, false},
      {"huge_unknown_integer.json", 0, false},
  };
  for (const auto& c : cases) {
    const std::string text = fixture(c.file);
    auto daemon = records::read_managed_agents_file(text);
    auto worker = worker_read(text);
    ASSERT_EQ(daemon.ok(), c.accepted) << c.file;
    ASSERT_EQ(worker.ok(), c.accepted) << c.file;
    if (!c.accepted) continue;
    ASSERT_EQ(daemon->size(), c.entries) << c.file;
    ASSERT_EQ(worker->size(), c.entries) << c.file;
    for (std::size_t i = 0; i < c.entries; ++i) {
      const records::ManagedBinding& d = (*daemon)[i];
      const worker::ManagedConfig& w = (*worker)[i].config;
      const records::ManagedBinding as_worker{
          w.id, w.api_origin, w.sender_id, w.connection_id, w.device_id, w.topic_id, w.revision};
      EXPECT_EQ(d, as_worker) << c.file << " entry " << i;
    }
  }
  // The largest revision survives exactly on both sides.
  auto daemon = records::read_managed_agents_file(fixture("two_agents.json"));
  ASSERT_TRUE(daemon.ok());
  EXPECT_EQ((*daemon)[0].revision, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace managed_agents_reading_test
}  // namespace brackwen::testing
