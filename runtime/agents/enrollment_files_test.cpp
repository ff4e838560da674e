/*
 * Exercises the enrollment helpers, the pure ones on plain values and the others on real files in
 * a temporary directory of each test's own. Tables drive the path, name and credential tests, with
 * labels or inputs printed on failure. write_private makes the files with access for the owner
 * only, since a credential file that others may read is refused. The last tests look at what stays
 * on disk after creation, races and failed renames.
 */
#include "runtime/agents/enrollment_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/token_fixtures.h"

namespace brackwen::agents {
namespace {

namespace fs = std::filesystem;

// Replaces the content of an existing file but keeps its mode, since open applies 0600 only when
// it creates. A failed ASSERT ends this helper, not the calling test.
void write_private(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Folds success into "ok", so that a table can hold each expected result as one string.
std::string code_of(const Result<std::optional<std::string>, AgentsError>& result) {
  return result.ok() ? "ok" : std::string(agents_error_code_name(result.error().code));
}

// "/srv/project/.." keeps its ".." as a fourth component and so differs from "/srv", and a
// backslash is an ordinary character. The last check shows why a text prefix will not do:
// "/srv/projects" begins with "/srv/project" but lies beside it.
TEST(PathsDiffer, ComparesComponentsAtSlashesOnly) {
  const struct {
    const char* a;
    const char* b;
    bool differ;
  } cases[] = {
      {"/srv/project", "/srv/project", false},  {"/srv/project/", "/srv/project", false},
      {"/srv//project", "/srv/project", false}, {"/srv/./project", "/srv/project", false},
      {"/srv/Project", "/srv/project", true},   {"/srv/project\\x", "/srv/project/x", true},
      {"/srv/project/..", "/srv", true},        {"srv/project", "/srv/project", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths_differ(fs::path(c.a), c.b), c.differ) << c.a << " vs " << c.b;
  }
  EXPECT_TRUE(paths_differ(std::nullopt, "/srv"));
  EXPECT_TRUE(path_within("/srv/project/x", "/srv/project/"));
  EXPECT_FALSE(path_within("/srv/projects", "/srv/project"));
}

TEST(LaunchKey, SixValuesJoinedByNul) {
  const std::string key = launch_idempotency_key("https://api.tolve.example", "usr_a", "dev_b",
                                                 "topic_c", "/srv/project", "scout");
  // Seven characters of "launch-" and the 64 hex digits of a SHA-256.
  EXPECT_EQ(key.size(), 71u);
  EXPECT_TRUE(key.starts_with("launch-"));
  EXPECT_EQ(key, launch_idempotency_key("https://api.tolve.example", "usr_a", "dev_b", "topic_c",
                                        "/srv/project", "scout"));
  // The project exactly as the client sent it, and every value, count.
  EXPECT_NE(key, launch_idempotency_key("https://api.tolve.example", "usr_a", "dev_b", "topic_c",
                                        "/srv/project/", "scout"));
  EXPECT_NE(key, launch_idempotency_key("https://api.tolve.example", "usr_a", "dev_x", "topic_c",
                                        "/srv/project", "scout"));
  // The NUL keeps neighbouring values apart.
  EXPECT_NE(launch_idempotency_key("a", "bc", "", "", "", ""),
            launch_idempotency_key("ab", "c", "", "", "", ""));
}

TEST(DeviceName, HostNameOnlyWhenPlain) {
  const std::string token = ipc::fixtures::human_token("secret_0123456789");
  // A null expectation stands for the host name itself, here the one of exactly 80 letters, the
  // longest accepted.
  const struct {
    std::string host;
    const char* expected;
  } cases[] = {
      {"build-box_01.lan", "build-box_01.lan"},
      {"Build Box", "Local device"},
      {std::string(80, 'a'), nullptr},
      {std::string(81, 'a'), "Local device"},
      {"", "Local device"},
      {"box" + token, "Local device"},
      {"b\xc3\xa4r", "Local device"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(device_name_from(c.host, token), c.expected ? c.expected : c.host) << c.host;
  }
  // Without a token the name cannot be checked for it, so even a plain name is not used.
  EXPECT_EQ(device_name_from("box", ""), "Local device");
}

TEST(CredentialFile, OneTokenTrimmedOfWhiteSpace) {
  testing::TempDir dir;
  // In base64, 43 characters carry 43 * 6 = 258 bits, two more than 32 bytes need, and those two
  // must be zero. "E" is 4, binary 000100, and ends in two zeros; "B" is 1, binary 000001, and
  // leaves a bit over.
  const std::string token = ipc::fixtures::agent_token(std::string(42, 'A') + "E");
  const std::string odd_bits = ipc::fixtures::agent_token(std::string(42, 'A') + "B");
  // The 1025-byte row would trim to a good token, so it is the size limit of 1024 that refuses it.
  const struct {
    const char* what;
    std::string content;
    const char* code;
  } cases[] = {
      {"as written", token + "\n", "ok"},
      {"CRLF and blanks", "  " + token + "\r\n", "ok"},
      {"47 characters", token.substr(1), "agent_credential_unavailable"},
      {"49 characters", token + "A", "agent_credential_unavailable"},
      {"bits left over", odd_bits, "agent_credential_unavailable"},
      {"plus sign", token.substr(0, 47) + "+", "agent_credential_unavailable"},
      {"1025 bytes", token + std::string(1025 - token.size(), ' '), "agent_credential_unavailable"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir.path() / "agent.token";
    write_private(path, c.content);
    auto read = read_agent_credential_file(path);
    EXPECT_EQ(code_of(read), c.code) << c.what;
    if (read.ok()) {
      EXPECT_EQ(**read, token) << c.what;
    }
  }
  auto missing = read_agent_credential_file(dir.path() / "none.token");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // A file others may read is not a private credential.
  write_private(dir.path() / "open.token", token);
  ::chmod((dir.path() / "open.token").c_str(), 0644);
  EXPECT_EQ(code_of(read_agent_credential_file(dir.path() / "open.token")),
            "agent_credential_unavailable");
}

TEST(CredentialLocation, OutsideTheProjectAndTheStateEvenThroughLinks) {
  testing::TempDir dir;
  const fs::path project = dir.path() / "project";
  const fs::path state = dir.path() / "state";
  const fs::path keys = dir.path() / "keys";
  for (const auto& d : {project, state, keys}) fs::create_directory(d);
  fs::create_directory_symlink(project, dir.path() / "via-link");
  // The link is made before its target exists, which the system allows; the next line creates the
  // target, so the link resolves by the time it is used.
  fs::create_directory_symlink(project / "sub", dir.path() / "into-project");
  fs::create_directory(project / "sub");

  // a.token is not created here: the location is accepted for a file that does not exist yet.
  auto ok = check_credential_file_location(keys / "a.token", project, state);
  ASSERT_TRUE(ok.ok());
  // The temporary directory may itself be reached through a link, so the expected parent is
  // resolved too.
  EXPECT_EQ(*ok, fs::canonical(keys) / "a.token");
  // The rows with dot parts and with a linked parent do not begin with the project's components as
  // written; the resolved parent gets them refused. Where the project is given through a link, its
  // resolved form does.
  const struct {
    const char* what;
    fs::path credential;
    fs::path repo;
  } refused[] = {
      {"relative", "keys/a.token", project},
      {"inside the project", project / "a.token", project},
      {"inside the state directory", state / "a.token", project},
      {"given with dot parts", keys / ".." / "project" / "a.token", project},
      {"parent linked into the project", dir.path() / "into-project" / "a.token", project},
      // The worker reported the project through a link; the real directory
      // is the one Git publishes.
      {"project given through a link", project / "a.token", dir.path() / "via-link"},
      {"missing parent", dir.path() / "none" / "a.token", project},
  };
  for (const auto& r : refused) {
    auto located = check_credential_file_location(r.credential, r.repo, state);
    ASSERT_FALSE(located.ok()) << r.what;
    EXPECT_EQ(agents_error_code_name(located.error().code), "agent_credential_unavailable")
        << r.what;
  }
}

TEST(DeviceId, CreatedOnceAndReadBack) {
  testing::TempDir dir;
  auto first = load_or_create_device_id(dir.path(), "https://a.example");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ(*load_or_create_device_id(dir.path(), "https://a.example"), *first);
  EXPECT_NE(*load_or_create_device_id(dir.path(), "https://b.example"), *first);
  const fs::path file = dir.path() / device_id_file_name("https://a.example");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Malformed files are not repaired.
  for (const std::string& content :
       {*first + "\n", "dev_" + std::string(32, 'A'), "usr_" + std::string(32, 'a')}) {
    // Overwrites the file for each row: 37 bytes because of the line end, then upper-case digits,
    // then the right length with a wrong prefix.
    write_private(dir.path() / device_id_file_name("https://c.example"), content);
    auto read = load_or_create_device_id(dir.path(), "https://c.example");
    ASSERT_FALSE(read.ok()) << content;
    EXPECT_EQ(read.error(), AgentsError(AgentsErrorCode::kDeviceIdStorageError));
  }
}

// Four threads ask for an origin without a file, so several may find the entry absent; one rename
// wins and the others read the winner's file. A fresh origin in each round opens that window
// again.
TEST(DeviceId, RacingCreatorsShareOneFile) {
  testing::TempDir dir;
  for (int round = 0; round < 20; ++round) {
    const std::string origin = "https://race" + std::to_string(round) + ".example";
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    // Each thread writes its own element and the vector is not resized while they run, so no lock
    // is needed.
    for (auto& slot : seen) {
      threads.emplace_back([&] {
        auto id = load_or_create_device_id(dir.path(), origin);
        slot = id.ok() ? *id : "failed";
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& id : seen) EXPECT_EQ(id, seen[0]) << round;
  }
  int temporaries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    temporaries += entry.path().filename().string().starts_with(".tmp");
  }
  EXPECT_EQ(temporaries, 0);
}

// The first block covers the removal inside persist_private_file after a refused rename, the
// second the removal by the destructor. Both objects are gone before the directory is counted,
// which leaves "taken" as its one entry.
TEST(PrivateTempFile, PersistNeverReplacesAndLeavesNoTemporary) {
  testing::TempDir dir;
  write_private(dir.path() / "taken", "old");
  {
    auto temp = create_private_temp_file(dir.path());
    ASSERT_TRUE(temp.ok());
    ASSERT_TRUE(temp->write_durably("new").ok());
    auto persisted = persist_private_file(*temp, dir.path() / "taken");
    ASSERT_FALSE(persisted.ok());
    EXPECT_EQ(persisted.error().kind, ipc::IoKind::kAlreadyExists);
  }
  {
    auto dropped = create_private_temp_file(dir.path());
    ASSERT_TRUE(dropped.ok());
  }
  std::ifstream in(dir.path() / "taken");
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "old");
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace brackwen::agents
