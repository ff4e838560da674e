/*
 * Runs both searches on real files in temporary folders, since the rules depend on modes, links
 * and owners. Each case plants a flawed candidate ahead of a good one in search order, or leaves
 * nothing usable, so the path that comes back shows whether the flawed one was passed over. Skill
 * cases share the SkillTree layout, with the home folder and the install folder side by side; the
 * Node cases build their own folders.
 */
#include "cli/update/installer_discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace brackwen::cli {
namespace {

namespace fs = std::filesystem;

// The mode is set explicitly after writing, so the process's umask does not decide what the
// permission cases see. The temporary stream closes at the end of its statement, before the mode
// changes.
void write(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

// A complete tolve-init Skill folder.
fs::path make_skill(const fs::path& dir) {
  // Creates just the two files that make a folder usable. The script's path is returned so that
  // callers can compare it or link to it.
  write(dir / "SKILL.md", "# tolve-init\n");
  write(dir / kInstallerScript, "// installer\n");
  return dir / kInstallerScript;
}

// A temporary home folder and install root.
struct SkillTree {
  fs::path home() const { return root_.path() / "home"; }
  fs::path record() const { return root_.path() / "install" / kBuildRecordName; }
  fs::path tool_skill(const std::string& tool) const {
    return home() / tool / "skills" / "tolve-init";
  }
  void write_record(const std::string& bytes) const { write(record(), bytes); }
  std::optional<fs::path> find() const { return find_init_skill_dir(record(), home()); }

  testing::TempDir root_;
};

TEST(InstallerDiscovery, CandidatesInOrder) {
  struct Case {
    std::string name;
    std::function<void(SkillTree&)> setup;
    std::string expected;  // relative to the temporary root; empty: nothing found
  };
  const std::string agents = "home/.agents/skills/tolve-init/scripts/install-linux.cjs";
  const std::string codex = "home/.codex/skills/tolve-init/scripts/install-linux.cjs";
  const std::string recorded = "elsewhere/skill/scripts/install-linux.cjs";
  // Pastes the path into the JSON without escaping, so it must not contain a quote or a backslash.
  auto record_naming = [](const fs::path& dir) {
    return std::string(R"({"initSkillDir":")") + dir.string() + R"(","version":"0.2.67"})";
  };
  const std::vector<Case> cases = {
      {"the build record wins",
       [&](SkillTree& t) {
         make_skill(t.root_.path() / "elsewhere" / "skill");
         make_skill(t.tool_skill(".agents"));
         t.write_record(record_naming(t.root_.path() / "elsewhere" / "skill"));
       },
       recorded},
      {"a relative recorded folder is skipped",
       [](SkillTree& t) {
         make_skill(t.tool_skill(".agents"));
         t.write_record(R"({"initSkillDir":"elsewhere/skill"})");
       },
       agents},
      {"a record that is not JSON is no record",
       [](SkillTree& t) {
         make_skill(t.tool_skill(".codex"));
         t.write_record("initSkillDir=/x");
       },
       codex},
      {"a record over 1 MiB is not read",
       [&](SkillTree& t) {
         make_skill(t.root_.path() / "elsewhere" / "skill");
         make_skill(t.tool_skill(".codex"));
         std::string big = record_naming(t.root_.path() / "elsewhere" / "skill");
         // Trailing spaces keep the record valid JSON that names a good folder, so its size is the
         // only reason to ignore it.
         big.append(kMaxBuildRecordBytes, ' ');
         t.write_record(big);
       },
       codex},
      {"no SKILL.md",
       [](SkillTree& t) {
         make_skill(t.tool_skill(".claude"));
         fs::remove(t.tool_skill(".claude") / "SKILL.md");
         make_skill(t.tool_skill(".codex"));
       },
       codex},
      {"a folder named like the script",
       [](SkillTree& t) {
         make_skill(t.tool_skill(".agents"));
         fs::remove(t.tool_skill(".agents") / kInstallerScript);
         // The name is right but the entry is a folder, so checking for existence alone would pass
         // it.
         fs::create_directories(t.tool_skill(".agents") / kInstallerScript);
         make_skill(t.tool_skill(".codex"));
       },
       codex},
      {"a linked script",
       [](SkillTree& t) {
         // The link points at a script that would pass by itself; only being a link rules the
         // first candidate out.
         const fs::path real = make_skill(t.tool_skill(".codex"));
         make_skill(t.tool_skill(".agents"));
         fs::remove(t.tool_skill(".agents") / kInstallerScript);
         fs::create_symlink(real, t.tool_skill(".agents") / kInstallerScript);
       },
       codex},
      {"a linked Skill folder",
       [](SkillTree& t) {
         make_skill(t.tool_skill(".codex"));
         fs::create_directories(t.tool_skill(".agents").parent_path());
         // The link takes the place of the Skill folder itself, so the parent folder has to be
         // created first.
         fs::create_directory_symlink(t.tool_skill(".codex"), t.tool_skill(".agents"));
       },
       codex},
      {"a script others may change",
       [](SkillTree& t) {
         make_skill(t.tool_skill(".agents"));
         fs::permissions(t.tool_skill(".agents") / kInstallerScript, fs::perms(0664));
         make_skill(t.tool_skill(".codex"));
       },
       codex},
      {"a scripts folder others may change",
       [](SkillTree& t) {
         make_skill(t.tool_skill(".agents"));
         // The script keeps its own mode 0644, but anyone who can write to its folder could
         // replace it.
         fs::permissions(t.tool_skill(".agents") / "scripts", fs::perms(0777));
         make_skill(t.tool_skill(".codex"));
       },
       codex},
      {"a shared folder that is sticky",
       [](SkillTree& t) {
         make_skill(t.tool_skill(".agents"));
         // The counterpart of the 0777 case: with the sticky bit, other users cannot rename or
         // remove entries they do not own, so a folder open to all is accepted on the way down.
         fs::permissions(t.home(), fs::perms(01777));
       },
       agents},
      {"nothing usable", [](SkillTree& t) { fs::create_directories(t.home()); }, ""},
  };
  for (const Case& c : cases) {
    SkillTree t;
    c.setup(t);
    auto found = find_init_skill_dir(t.record(), t.home());
    if (c.expected.empty()) {
      EXPECT_FALSE(found) << c.name;
    } else {
      // value_or turns "nothing found" into an empty path, so a miss fails as a readable mismatch
      // instead of reading an empty optional.
      EXPECT_EQ(found.value_or(""), t.root_.path() / c.expected) << c.name;
    }
  }
}

// Changing a file's owner needs root, so other users skip this test. Handing the script back to
// root makes it count again, which shows that the owner alone had ruled it out.
TEST(InstallerDiscovery, ScriptOfAnotherOwnerIsSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  SkillTree t;
  const fs::path script = make_skill(t.tool_skill(".agents"));
  ASSERT_EQ(::chown(script.c_str(), 4242, 4242), 0);
  EXPECT_FALSE(t.find());
  ASSERT_EQ(::chown(script.c_str(), 0, 0), 0);
  EXPECT_EQ(t.find().value_or(""), script);
}

TEST(InstallerDiscovery, NodeOnPath) {
  testing::TempDir root;
  const fs::path base = root.path();
  // Returns the folder rather than the file, ready to be joined into a search path.
  auto node_in = [&](const std::string& dir, fs::perms mode = fs::perms(0755)) {
    write(base / dir / "node", "#!/bin/sh\n", mode);
    return (base / dir).string();
  };
  const std::string good = node_in("good");
  const std::string other = node_in("other");
  const std::string not_executable = node_in("plain", fs::perms(0644));
  const std::string group_writable = node_in("shared", fs::perms(0775));
  const std::string open_dir = node_in("open");
  // Here the program's own mode is fine and its folder is the flaw.
  fs::permissions(base / "open", fs::perms(0777));
  fs::create_directories(base / "folder" / "node");
  fs::create_directories(base / "linked");
  fs::create_symlink(base / "good" / "node", base / "linked" / "node");
  fs::create_directories(base / "empty");
  const std::string relative = "good";

  struct Case {
    std::string path;
    std::string expected;
  };
  // "other" stands last wherever it is expected, so finding it means every entry before it was
  // tried and refused. The second row walks through two empty entries, a relative one and a folder
  // without "node" before reaching it.
  const std::vector<Case> cases = {
      {good + ":" + other, good},
      {"::" + relative + ":" + (base / "empty").string() + ":" + other, other},
      {not_executable + ":" + group_writable + ":" + open_dir + ":" + (base / "folder").string() +
           ":" + (base / "linked").string() + ":" + other,
       other},
      {relative + "::" + (base / "empty").string(), ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto found = find_node(c.path);
    if (c.expected.empty()) {
      EXPECT_FALSE(found) << c.path;
    } else {
      EXPECT_EQ(found.value_or(""), fs::path(c.expected) / "node") << c.path;
    }
  }
}

}  // namespace
}  // namespace brackwen::cli
