/*
 * Exercises the reading and writing of state files against a real temporary directory supplied by
 * the fixture. The tests plant files with chosen bytes, modes, links or ages, call an operation,
 * then compare its result, the target's content and often the whole directory listing. The listing
 * matters as much as the content, because a leftover temporary file shows up only there. Deadlines
 * run on a manual clock, and a forked child provides a write that fails part way.
 */
#include "worker/registry/state_write.h"

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "testing/manual_clock.h"
#include "testing/worker/registry_test_support.h"
#include "worker/registry/managed_entries.h"

namespace brackwen::worker::test {
namespace {

using std::chrono::system_clock;

class StateFilesTest : public StateRootTest {};

TEST_F(StateFilesTest, OpensTheRootAtItsCanonicalPath) {
  // The path is spelled with a "." piece and a trailing slash, so the equality below shows that
  // the root reports the resolved path and not the text it was given.
  auto root = open_state_dir_verified((temp_.path() / "." / "state" / "").string());
  ASSERT_TRUE(root.ok()) << root.error().describe();
  EXPECT_EQ(root->path(), fs::canonical(root_path_).string());

  // The link leads to the same directory that was just accepted, so the refusal can only come from
  // the link itself. A relative path is refused as well.
  fs::create_directory_symlink(root_path_, temp_.path() / "link");
  auto linked = open_state_dir_verified((temp_.path() / "link").string());
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message, ipc::kUnsafeState);
  EXPECT_FALSE(open_state_dir_verified("state").ok());
}

TEST_F(StateFilesTest, StateFileNames) {
  struct Case {
    std::string name;
    IoKind kind;
  };
  // Names that are empty, are "." or "..", or contain a slash are invalid input. Names with a
  // colon or with a dot or blank at the end are refused as a permission matter instead, so callers
  // can tell the two groups apart.
  const std::vector<Case> refused = {
      {"", IoKind::kInvalidInput},        {".", IoKind::kInvalidInput},
      {"..", IoKind::kInvalidInput},      {"a/b", IoKind::kInvalidInput},
      {"/abs", IoKind::kInvalidInput},    {"dot.", IoKind::kPermissionDenied},
      {"c:x", IoKind::kPermissionDenied}, {"blank ", IoKind::kPermissionDenied},
  };
  const StateRoot root = open_root();
  for (const Case& c : refused) {
    auto read = read_state_json(root.dir(), c.name);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error().kind, c.kind) << c.name;
  }

  EXPECT_EQ(*agent_state_file_name("a", "view"), "managed-a.view.json");
  // An id of 40 characters is the longest accepted; the list below starts with 41. The others fail
  // on a leading digit, an upper-case letter, emptiness and a dot, which would blur the border
  // between id and suffix in the file name.
  EXPECT_TRUE(agent_state_file_name(std::string(40, 'a'), "job").ok());
  for (const std::string& id : {std::string(41, 'a'), std::string("1ab"), std::string("Ab"),
                                std::string(""), std::string("a.b")}) {
    auto name = agent_state_file_name(id, "job");
    ASSERT_FALSE(name.ok()) << id;
    EXPECT_EQ(name.error().kind, IoKind::kInvalidInput);
  }
}

TEST_F(StateFilesTest, ReadsBoundedJson) {
  const StateRoot root = open_root();
  // An absent file is a successful read holding no value, so callers must test both the result and
  // the optional inside it.
  auto missing = read_state_json(root.dir(), "status.json");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // Exactly 1 MiB of valid JSON is read; one byte more is not.
  const std::string at_cap = "\"" + std::string(kStateFileCap - 2, 'x') + "\"";
  put("cap.json", at_cap);
  auto read = read_state_json(root.dir(), "cap.json");
  ASSERT_TRUE(read.ok() && read->has_value());
  EXPECT_EQ((*read)->get<std::string>().size(), kStateFileCap - 2);

  // The trailing blank keeps the second text valid JSON, so only its size of one byte over the cap
  // can refuse it. The last entry shows that a repeated member is an error and that neither value
  // silently wins.
  const std::vector<std::pair<std::string, std::string>> invalid = {
      {"empty.json", ""},
      {"over.json", at_cap + " "},
      {"broken.json", "{\"a\":"},
      {"twice.json", "{\"a\":1,\"a\":1}"},
  };
  for (const auto& [name, bytes] : invalid) {
    put(name, bytes);
    auto bad = read_state_json(root.dir(), name);
    ASSERT_FALSE(bad.ok()) << name;
    EXPECT_EQ(bad.error().kind, IoKind::kInvalidData) << name;
  }
}

TEST_F(StateFilesTest, WritesCompactSortedPrivateFiles) {
  const StateRoot root = open_root();
  // Members are out of order at each level, including inside the object within the array, so the
  // expected text proves that sorting is recursive.
  const StateJson entry =
      StateJson::parse(R"({"name":"N","id":"a","zeta":{"b":1,"B":2,"a":[3,{"y":1,"x":2}]}})");
  auto written = write_managed_agents_json(root, {ManagedEntry{entry, {}}}, std::nullopt);
  ASSERT_TRUE(written.ok()) << written.error().describe();
  EXPECT_TRUE(*written);
  // The order is by byte, which puts "B" before "a". Array elements keep their positions; only
  // object members move.
  EXPECT_EQ(contents("managed-agents.json"),
            R"([{"id":"a","name":"N","zeta":{"B":2,"a":[3,{"x":2,"y":1}],"b":1}}])");
  EXPECT_EQ(mode_of(root_path_ / "managed-agents.json"), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"managed-agents.json"});

  // Overwriting keeps unknown members as given and leaves no temporary file.
  ASSERT_TRUE(write_retired_marker(root, "a", true).ok());
  EXPECT_EQ(contents("managed-a.retired.json"), "true");
  EXPECT_EQ(names(), (std::vector<std::string>{"managed-a.retired.json", "managed-agents.json"}));
}

TEST_F(StateFilesTest, DeadlineAtOrBeforeNowLeavesTheTargetUntouched) {
  const StateRoot root = open_root();
  put("managed-a.view.json", "old");
  const system_clock::time_point now = system_clock::now();
  ManualClock clock(now);
  // A deadline equal to the current time already counts as missed. A missed deadline is not an
  // error: the call succeeds with false, and callers must look at the value to learn whether
  // anything was written.
  for (const auto deadline : {now, now - std::chrono::seconds(1)}) {
    auto written =
        write_agent_json_file(root, "managed-a.view.json", StateJson(true), deadline, clock);
    ASSERT_TRUE(written.ok());
    EXPECT_FALSE(*written);
    EXPECT_EQ(contents("managed-a.view.json"), "old");
    EXPECT_EQ(names(), std::vector<std::string>{"managed-a.view.json"});
  }
  // The manual clock has not moved, so one nanosecond of margin is enough for the write to go
  // through.
  auto in_time = write_agent_json_file(root, "managed-a.view.json", StateJson(true),
                                       now + std::chrono::nanoseconds(1), clock);
  ASSERT_TRUE(in_time.ok());
  EXPECT_TRUE(*in_time);
  EXPECT_EQ(contents("managed-a.view.json"), "true");
}

TEST_F(StateFilesTest, SizeCapOnWrites) {
  const StateRoot root = open_root();
  // The two quotes of the JSON string bring the file to exactly the cap. The limit therefore
  // applies to the serialised bytes, not to the length of the value.
  const std::string at_cap(kStateFileCap - 2, 'x');
  auto fits = write_agent_json_file(root, "big.json", StateJson(at_cap), std::nullopt);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fs::file_size(root_path_ / "big.json"), kStateFileCap);
  auto over = write_agent_json_file(root, "big.json", StateJson(at_cap + "x"), std::nullopt);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, IoKind::kInvalidData);
  // The size still equals the cap, so the refused write neither truncated nor replaced the file
  // written before it.
  EXPECT_EQ(fs::file_size(root_path_ / "big.json"), kStateFileCap);

  // The byte 0xff cannot occur in UTF-8, so the value has no valid JSON form and the failure is
  // reported as bad data.
  auto not_utf8 = write_agent_json_file(root, "bad.json", StateJson("\xff"), std::nullopt);
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().kind, IoKind::kInvalidData);
}

TEST_F(StateFilesTest, RefusesUnsafeTargetsBeforeWriting) {
  const StateRoot root = open_root();
  put("real.json", "1");
  fs::create_symlink(root_path_ / "real.json", root_path_ / "symlink.json");
  // A hard link gives both names a link count of two, so "linked.json" is refused although it is
  // an ordinary file with a private mode.
  fs::create_hard_link(root_path_ / "real.json", root_path_ / "linked.json");
  // Mode 0640 lets the group read the file, and that alone is enough for a refusal.
  put("shared.json", "1", 0640);
  for (const char* name : {"symlink.json", "linked.json", "shared.json"}) {
    auto written = write_agent_json_file(root, name, StateJson(2), std::nullopt);
    ASSERT_FALSE(written.ok()) << name;
    EXPECT_EQ(written.error().kind, IoKind::kPermissionDenied) << name;
  }
  // The attempted value was 2, so finding "1" shows that no write went through the symbolic or the
  // hard link to the shared file.
  EXPECT_EQ(contents("real.json"), "1");
  EXPECT_EQ(contents("shared.json"), "1");
  EXPECT_EQ(names(),
            (std::vector<std::string>{"linked.json", "real.json", "shared.json", "symlink.json"}));
}

TEST_F(StateFilesTest, AFailedWriteKeepsTheOldContentAndNoTemporary) {
  put("managed-agents.json", "[]");
  // A child whose file-size limit makes the write of the temporary file fail
  // half way, as a full disk would.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The payload below is 202 bytes, well past this limit of 64. With SIGXFSZ ignored, the write
    // returns an error instead of killing the child.
    const rlimit limit{64, 64};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto root = open_state_dir_verified(root_path_.string());
    // The child leaves through _exit so that it does not run the parent's exit handlers or fixture
    // cleanup, which would touch the directory the parent is about to inspect. Status 3 means the
    // root did not open, 0 an unexpected success, 1 the expected error kind and 2 another kind.
    if (!root) ::_exit(3);
    auto written = write_state_bytes(root->dir(), "managed-agents.json",
                                     "[" + std::string(200, ' ') + "]", std::nullopt);
    ::_exit(written.ok() ? 0 : written.error().kind == IoKind::kOther ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(contents("managed-agents.json"), "[]");
  EXPECT_EQ(names(), std::vector<std::string>{"managed-agents.json"});
}

TEST_F(StateFilesTest, JcodeBindingUsesItsFixedTemporaryName) {
  const StateRoot root = open_root();
  ASSERT_TRUE(*write_state_bytes(root.dir(), "binding.json", "{}", std::nullopt));
  EXPECT_EQ(names(), std::vector<std::string>{"binding.json"});
  // The fixed name means that a leftover file blocks the next write of the binding instead of
  // being overwritten, and the old binding stays readable.
  put(".jcode-binding.tmp", "stale");
  auto blocked = write_state_bytes(root.dir(), "binding.json", "{\"a\":1}", std::nullopt);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(contents("binding.json"), "{}");
  ASSERT_TRUE(remove_stale_jcode_binding_tmp(root.dir()).ok());
  // The second call finds nothing to remove and still succeeds, so the cleanup can be repeated
  // freely.
  ASSERT_TRUE(remove_stale_jcode_binding_tmp(root.dir()).ok());
  EXPECT_EQ(names(), std::vector<std::string>{"binding.json"});
}

TEST_F(StateFilesTest, SweepsOnlyOldWorkerTemporaries) {
  const StateRoot root = open_root();
  const std::string old_name = ".worker-" + std::string(32, 'a') + ".tmp";
  const std::string fresh_name = ".worker-" + std::string(32, 'b') + ".tmp";
  // This name has 31 characters where the pattern has 32. It is made as old as the first file
  // below, so only its shape can save it from the sweep.
  const std::string other_name = ".worker-" + std::string(31, 'c') + ".tmp";
  for (const std::string& name : {old_name, fresh_name, other_name}) put(name, "{");
  const auto now = system_clock::now();
  for (const std::string& name : {old_name, other_name}) {
    fs::last_write_time(root_path_ / name,
                        fs::file_time_type::clock::now() - std::chrono::minutes(61));
  }
  auto swept = sweep_stale_temporaries(root, now);
  ASSERT_TRUE(swept.ok());
  // One file goes: the old one with a matching name. The fresh one may belong to a write still
  // under way.
  EXPECT_EQ(*swept, 1u);
  EXPECT_EQ(names(), (std::vector<std::string>{fresh_name, other_name}));
}

}  // namespace
}  // namespace brackwen::worker::test
