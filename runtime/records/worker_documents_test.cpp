// The documents the Daemon writes for the worker, pinned byte for byte in
// testing/golden/daemon_requests; the worker's readers read the same files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "local-ipc/json/timestamp.h"
#include "runtime/records/access.h"
#include "runtime/records/enrollment_request.h"
#include "runtime/records/settings_update.h"

namespace brackwen::records {
namespace {

// Builds worker documents from fixed requests and compares each one, as raw bytes, with a file of
// the same name in the directory that BRACKWEN_GOLDEN_REQUESTS names. Three builders supply the
// enrollment requests, and one test passes them, an access grant and two settings updates to the
// writers. An unset variable gives an empty path, which the test refuses before it reads a file.
std::filesystem::path golden_dir() {
  const char* dir = std::getenv("BRACKWEN_GOLDEN_REQUESTS");
  return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

std::string read_file(const std::filesystem::path& path) {
  // Binary mode keeps line endings as they are on disk. A file that cannot be opened reads as an
  // empty string, so a missing golden file shows up as a mismatch and not as an error of its own.
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

EnrollmentRequest full_request() {
  EnrollmentRequest request;
  EnrollmentOptions& o = request.options;
  o.id = "agent-1";
  // The quotes, the non-ASCII letter, the line break and the control byte below put the writer's
  // string escaping under the byte comparison.
  o.name = "Agent \"One\"\u00e9";
  o.description = "line\nbreak\x01";
  o.repo = "/home/u/repo";
  o.baseline = "main";
  o.connection_id = "agtc_0123456789abcdef0123456789abcdef";
  o.topic_id = "topic_0123456789abcdef0123456789abcdef";
  o.device_id = "dev_0123456789abcdef0123456789abcdef";
  o.credential_file = "/home/u/.config/brackwen/agent.token";
  o.jcode = "/usr/local/bin/jcode";
  o.jcode_env_file = "/home/u/.config/brackwen/jcode.env";
  return request;
}

// Every option with a value of its own: a member written under another
// member's name shows.
EnrollmentRequest every_option() {
  EnrollmentRequest request;
  EnrollmentOptions& o = request.options;
  o.id = "agent-1";
  o.name = "Name";
  o.description = "Description";
  o.repo = "/home/u/repo";
  o.baseline = "main";
  o.connection_id = "agtc_0123456789abcdef0123456789abcdef";
  o.topic_id = "topic_0123456789abcdef0123456789abcdef";
  o.device_id = "dev_0123456789abcdef0123456789abcdef";
  o.credential_file = "/c/agent.token";
  o.claude_env_file = "/c/claude.env";
  o.claude = "/usr/bin/claude";
  o.harness = "jcode";
  o.codex_env_file = "/c/codex.env";
  o.codex = "/usr/bin/codex";
  o.jcode_env_file = "/c/jcode.env";
  o.jcode = "/usr/bin/jcode";
  o.context_file = "AGENTS.md";
  o.workspace_read = true;
  o.workspace_full = true;
  return request;
}

EnrollmentRequest id_only() {
  EnrollmentRequest request;
  request.options.id = "agent-1";
  return request;
}

TEST(WorkerDocuments, MatchTheGoldenFiles) {
  const auto dir = golden_dir();
  ASSERT_FALSE(dir.empty()) << "BRACKWEN_GOLDEN_REQUESTS is not set";
  // The half second pins how a fraction of a second is written.
  const json::Timestamp deadline = *json::parse_rfc3339("2030-01-02T03:04:05.5Z");
  SettingsUpdate settings{{"  Name ", "Intro", "topic-policy", "automatic", true, -1}, {}};
  SettingsUpdate with_expected = settings;
  // Differs from the new settings in all six members, so a value taken from the wrong side changes
  // the bytes.
  with_expected.expected = AgentSettings{" Old", "", "direct-only", "disabled", false, 0};
  const std::pair<std::string, Result<std::string, Error>> documents[] = {
      {"add.json", write_manage_request(full_request(), "add", deadline)},
      {"prepare.json", write_manage_request(full_request(), "prepare", std::nullopt)},
      {"every_option.json", write_manage_request(every_option(), "prepare", std::nullopt)},
      {"access.json", write_manage_access({"agent-1", "agtc_0123456789abcdef0123456789abcdef", 3},
                                          "read-only", deadline)},
      {"pause.json", write_manage_request(id_only(), "pause", std::nullopt)},
      {"resume.json", write_manage_request(id_only(), "resume", std::nullopt)},
      {"settings.json", write_agent_settings(settings)},
      {"settings_expected.json", write_agent_settings(with_expected)},
  };
  for (const auto& [name, written] : documents) {
    // A failed write ends the test here, because the next line dereferences the result; a mere
    // mismatch lets the remaining documents be compared.
    ASSERT_TRUE(written.ok()) << name;
    EXPECT_EQ(*written, read_file(dir / name)) << name;
  }
}

}  // namespace
}  // namespace brackwen::records
