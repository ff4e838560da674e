/*
 * Plants small source trees in a temporary folder, runs check_tree over them and compares its
 * findings with places worked out by hand. Each test goes the same way: plant writes the files,
 * check_tree walks them, places reduces the findings to file and line for an exact comparison, and
 * all_text renders them for wording checks and failure output. The trees use real module paths
 * such as runtime/daemon, because the floors come from the checker's own table and not from the
 * test. The allow-lists are arguments, so each test passes its own and stays independent of the
 * tree's real entries. A change to the floors or to a message therefore has to be matched here.
 */
#include "testing/layering/layering.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace brackwen::layering {
namespace {

// One file of a planted tree. The path decides which module the checker sees, and the line breaks
// in the text decide the line numbers a test expects.
struct FixtureFile {
  // Relative to the planted root and "/"-separated. An absolute path would replace the root when
  // the two are joined, and the file would land outside the temporary folder.
  std::string path;
  std::string text;
};

void plant(const std::filesystem::path& root, const std::vector<FixtureFile>& files) {
  for (const FixtureFile& file : files) {
    const std::filesystem::path path = root / file.path;
    // Several fixtures may share a folder; a folder that already exists is no error here.
    std::filesystem::create_directories(path.parent_path());
    // Binary mode keeps "\n" from being translated on any platform. The stream is a temporary, so
    // it is flushed and closed at the end of this statement, and the file is complete before
    // check_tree opens it.
    std::ofstream(path, std::ios::binary) << file.text;
  }
}

// Reduces findings to (file, line) pairs, so a comparison depends neither on their order nor on
// their wording. Two findings on one line collapse into one pair, which is why tests also compare
// the number of findings where that matters.
std::set<std::pair<std::string, std::size_t>> places(const std::vector<Finding>& findings) {
  std::set<std::pair<std::string, std::size_t>> found;
  for (const Finding& finding : findings) found.emplace(finding.file, finding.line);
  return found;
}

// Ends every finding with a newline, so a search text that itself ends in "\n" also proves that
// the message stops there.
std::string all_text(const std::vector<Finding>& findings) {
  std::string text;
  for (const Finding& finding : findings) text += format_finding(finding) + "\n";
  return text;
}

// Each file holds one planted violation of each kind it names, at a line
// the test knows, with allowed includes around it.
TEST(LayeringCheck, FindsEveryPlantedViolationAtItsLine) {
  testing::TempDir root;
  plant(root.path(),
        {
            // A program including another program.
            {"cli/commands/run.cpp",
             "#include \"cli/commands/run.h\"\n#include \"local-ipc/token.h\"\n"
             "#include \"runtime/daemon/routes.h\"\n#include \"worker/types/wire.h\"\n"},
            // A lower runtime module including the Daemon, and the realtime
            // client including the store.
            {"runtime/projection/store.cpp",
             "#include \"runtime/records/record.h\"\n\n#include \"runtime/daemon/task.h\"\n"},
            {"runtime/realtime/client.cpp",
             "#include \"runtime/records/record.h\"\n#include \"runtime/projection/store.h\"\n"},
            // The platform layer including the library above it, the base
            // folder including the platform layer.
            {"local-ipc/platform/dirs.cpp",
             "#include <unistd.h>\n#include \"local-ipc/base/result.h\"\n"
             "#include \"local-ipc/json/value.h\"\n"},
            {"local-ipc/base/result.h",
             "#pragma once\n#include \"local-ipc/platform/unique_fd.h\"\n"},
            // The model library including a worker header.
            {"llm/provider.h", "#pragma once\n#include \"worker/harness/relay.h\"\n"},
            // Test support, in each of its forms.
            {"worker/inbox/handler.cpp",
             "#include \"worker/inbox/handler.h\"\n#include \"testing/temp_dir.h\"\n"
             "#include \"worker/inbox/inbox_test_support.h\"\n#include <gtest/gtest.h>\n"
             "#include \"local-ipc/token_fixtures.h\"\n#include \"bench/bench_support.h\"\n"},
            // System headers, however the directive is spelled.
            {"worker/registry/lock.cpp",
             "#include <string>\n#include <sys/stat.h>\n#  include   <fcntl.h>\n"
             "/* why */ #include <unistd.h>\n#include <stdlib.h>\n#include <linux/magic.h>\n"
             "#include <arpa/inet.h>\n#include <boost/asio/post.hpp>\n"},
            // A folder nobody placed, and an include of it; an include not
            // named from the root.
            {"runtime/sandbox/box.cpp", "#include \"runtime/sandbox/box.h\"\n"},
            {"runtime/daemon/serve.cpp",
             "#include \"runtime/sandbox/box.h\"\n#include \"serve.h\"\n"},
        });

  // Without exceptions every system header outside the platform layer counts. The walls between
  // modules apply regardless, as they are not passed in.
  const TreeReport report = check_tree(root.path(), {});
  const std::set<std::pair<std::string, std::size_t>> expected = {
      {"cli/commands/run.cpp", 3},
      {"cli/commands/run.cpp", 4},
      {"runtime/projection/store.cpp", 3},
      {"runtime/realtime/client.cpp", 2},
      {"local-ipc/platform/dirs.cpp", 3},
      {"local-ipc/base/result.h", 2},
      {"llm/provider.h", 2},
      {"worker/inbox/handler.cpp", 2},
      {"worker/inbox/handler.cpp", 3},
      {"worker/inbox/handler.cpp", 4},
      {"worker/inbox/handler.cpp", 5},
      {"worker/inbox/handler.cpp", 6},
      {"worker/registry/lock.cpp", 2},
      {"worker/registry/lock.cpp", 3},
      {"worker/registry/lock.cpp", 4},
      {"worker/registry/lock.cpp", 5},
      {"worker/registry/lock.cpp", 6},
      {"worker/registry/lock.cpp", 7},
      {"runtime/sandbox/box.cpp", 0},
      {"runtime/sandbox/box.cpp", 1},
      {"runtime/daemon/serve.cpp", 1},
      {"runtime/daemon/serve.cpp", 2},
  };
  // Comparing whole sets catches a missed violation as well as a false alarm on an allowed
  // include.
  EXPECT_EQ(places(report.findings), expected) << all_text(report.findings);
  // Catches a second finding on a line already listed, which the set above would hide.
  EXPECT_EQ(report.findings.size(), expected.size()) << all_text(report.findings);
  // A file in a folder that is no module still counts as shipped, so runtime/sandbox/box.cpp is
  // among the ten.
  EXPECT_EQ(report.files, 10u);

  // What a developer reads: where, what was included, and the way out.
  const std::string text = all_text(report.findings);
  // The first text spells out the list of allowed modules in order, so a change to what
  // cli/commands may use has to be made here too.
  for (const char* line : {
           "cli/commands/run.cpp:3: cli/commands may not include \"runtime/daemon/routes.h\" of "
           "runtime/daemon (it may use cli/commands, cli/update, cli/workspace, cli/login, "
           "cli/git, "
           "cli/transport, cli/output, local-ipc, local-ipc/platform, local-ipc/base)\n",
           "worker/inbox/handler.cpp:2: shipped code includes test support "
           "\"testing/temp_dir.h\"\n",
           "worker/inbox/handler.cpp:4: shipped code includes test support <gtest/gtest.h>\n",
           "worker/registry/lock.cpp:3: system header <fcntl.h> outside local-ipc/platform/: "
           "call the system through a function of the platform layer\n",
           "runtime/sandbox/box.cpp: the file lies in runtime/sandbox, which is no module of the "
           "layering\n",
           "runtime/daemon/serve.cpp:2: include \"serve.h\" is not named from the source root\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
}

TEST(LayeringCheck, PassesEveryAllowedInclude) {
  testing::TempDir root;
  plant(
      root.path(),
      {
          {"runtime/daemon/serve.cpp",
           "#include \"runtime/daemon/serve.h\"\n#include \"runtime/agents/roster.h\"\n"
           "#include \"runtime/realtime/client.h\"\n#include \"llm/provider.h\"\n"
           "#include \"build_config.h\"\n#include <boost/asio/io_context.hpp>\n"},
          {"runtime/agents/roster.cpp",
           "#include \"runtime/projection/store.h\"\n#include \"runtime/records/record.h\"\n"
           "#include \"runtime/auth/principal.h\"\n"},
          {"runtime/projection/store.cpp",
           "#include \"runtime/records/record.h\"\n#include <sqlite3.h>\n"},
          {"runtime/realtime/client.cpp", "#include \"runtime/auth/principal.h\"\n"},
          {"worker/harness/relay.cpp",
           "#include \"llm/provider.h\"\n#include \"worker/turn/run.h\"\n#include "
           "<fmt/format.h>\n"},
          {"cli/commands/run.cpp",
           "#include \"local-ipc/platform/unique_fd.h\"\n#include <cstdio>\n#include <csignal>\n"},
          {"local-ipc/json/syntax.cpp", "#include <emmintrin.h>\n#include <nlohmann/json.hpp>\n"},
          {"local-ipc/platform/unique_fd.h",
           "#pragma once\n#include <unistd.h>\n#include <sys/stat.h>\n"
           "#include \"local-ipc/base/io_error.h\"\n"},
          // Comments and literals hold no directive.
          {"llm/notes.cpp",
           "// #include <unistd.h>\n/*\n#include \"runtime/daemon/routes.h\"\n*/\n"
           "const char* kText = R\"x(\n#include <sys/stat.h>\n)x\";\n"
           "const char* kLine = \"/*\"; const char kQuote = '\"';\n#include <string>\n"},
          // Tests, test support and benchmarks are not shipped.
          {"worker/inbox/handler_test.cpp",
           "#include <unistd.h>\n#include \"testing/temp_dir.h\"\n"},
          {"testing/temp_dir.h", "#include <stdlib.h>\n#include \"runtime/daemon/routes.h\"\n"},
          {"bench/cli_bench.cpp", "#include <spawn.h>\n"},
          {"cli/README.md", "#include <unistd.h>\n"},
      });

  const TreeReport report = check_tree(root.path(), {});
  EXPECT_TRUE(report.findings.empty()) << all_text(report.findings);
  // Thirteen files are planted and four are not shipped: the test, the two under testing/ and
  // bench/, and the README. The count shows that the empty result comes from files that were read,
  // not from files that were skipped.
  EXPECT_EQ(report.files, 9u);
}

TEST(LayeringCheck, AllowListExcusesOnlyItsOwnFileAndHeaderAndReportsStaleEntries) {
  testing::TempDir root;
  plant(root.path(), {
                         {"cli/main.cpp", "#include <unistd.h>\n#include <fcntl.h>\n"},
                         {"cli/output/other.cpp", "#include <unistd.h>\n"},
                     });
  const SystemHeaderException exceptions[] = {
      {"cli/main.cpp", "unistd.h", "planted"},
      {"cli/gone.cpp", "poll.h", "planted"},
  };
  const TreeReport report = check_tree(root.path(), exceptions);
  const std::set<std::pair<std::string, std::size_t>> expected = {
      {"cli/main.cpp", 2}, {"cli/output/other.cpp", 1}, {"cli/gone.cpp", 0}};
  EXPECT_EQ(places(report.findings), expected) << all_text(report.findings);
  EXPECT_NE(all_text(report.findings)
                .find("cli/gone.cpp: the allow-list lets this file include <poll.h>, which it "
                      "does not\n"),
            std::string::npos)
      << all_text(report.findings);
}

// Inside a program each floor includes only the floors below it; the inbox,
// the harness and the entry stand beside each other, and only the worker's
// main sees them all. The one include that leans the other way in tolve is
// let through for its own file and header alone.
TEST(LayeringCheck, KeepsTheWallsInsideTheWorkerAndTolve) {
  testing::TempDir root;
  // Some walls depend on the file and not on its folder. The include of worker/inbox/loop.h passes
  // in worker/entry/main.cpp but not in run_command.cpp beside it; cli/commands/parser.h passes in
  // workspace_selection.h but not in workspace.cpp; and cli/main.cpp has a place in the layering
  // while cli/helper.cpp has none.
  plant(root.path(),
        {
            {"worker/registry/roster.cpp",
             "#include \"worker/types/wire.h\"\n#include \"worker/worktree/git.h\"\n"
             "#include \"worker/turn/run_context.h\"\n"},
            {"worker/types/wire.h", "#pragma once\n#include \"worker/registry/state_root.h\"\n"},
            {"worker/inbox/loop.cpp",
             "#include \"worker/turn/run_seams.h\"\n#include \"worker/harness/turn.h\"\n"},
            {"worker/entry/run_command.cpp",
             "#include \"worker/registry/roster.h\"\n#include \"worker/inbox/loop.h\"\n"},
            {"worker/entry/main.cpp",
             "#include \"worker/inbox/loop.h\"\n#include \"worker/harness/turn.h\"\n"
             "#include \"worker/entry/run_command.h\"\n"},
            {"worker/scratch/note.cpp", "#include \"worker/types/wire.h\"\n"},
            {"cli/output/printer.cpp", "#include \"cli/transport/plan.h\"\n"},
            {"cli/git/runner.cpp",
             "#include \"cli/output/cli_error.h\"\n#include \"cli/login/session.h\"\n"},
            {"cli/workspace/workspace_selection.h",
             "#pragma once\n#include \"cli/commands/parser.h\"\n#include \"cli/git/runner.h\"\n"},
            {"cli/workspace/workspace.cpp",
             "#include \"cli/commands/parser.h\"\n#include \"cli/update/update.h\"\n"},
            {"cli/main.cpp", "#include \"cli/commands/cli_main.h\"\n"},
            {"cli/helper.cpp", "#include \"cli/output/printer.h\"\n"},
        });

  const TreeReport report = check_tree(root.path(), {});
  const std::set<std::pair<std::string, std::size_t>> expected = {
      {"worker/registry/roster.cpp", 3},  {"worker/types/wire.h", 2},
      {"worker/inbox/loop.cpp", 2},       {"worker/entry/run_command.cpp", 2},
      {"worker/scratch/note.cpp", 0},     {"cli/output/printer.cpp", 1},
      {"cli/git/runner.cpp", 2},          {"cli/workspace/workspace.cpp", 1},
      {"cli/workspace/workspace.cpp", 2}, {"cli/helper.cpp", 0},
  };
  EXPECT_EQ(places(report.findings), expected) << all_text(report.findings);
  EXPECT_EQ(report.findings.size(), expected.size()) << all_text(report.findings);
  const std::string text = all_text(report.findings);
  // The first text stops before the list of allowed modules, so it holds when that list changes;
  // the other two run to the end of the line.
  for (const char* line : {
           "worker/inbox/loop.cpp:2: worker/inbox may not include \"worker/harness/turn.h\" of "
           "worker/harness",
           "worker/scratch/note.cpp: the file lies in worker/scratch, which is no module of the "
           "layering\n",
           "cli/helper.cpp: the file lies in cli, which is no module of the layering\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
}

// A value guarded by a standard mutex is checked by nobody: shipped code
// names none but in the annotated locks' own files.
TEST(LayeringCheck, RefusesStandardLockTypesOutsideTheirOwners) {
  testing::TempDir root;
  plant(root.path(),
        {
            {"runtime/daemon/notify.h",
             "#pragma once\n#include <mutex>\nclass Notify {\n  std::mutex mutex_;\n"
             "  ::std::shared_mutex shared_;\n  std::condition_variable_any any_;\n};\n"},
            // Comments and literals name no type; other names only look alike.
            {"worker/registry/reads.cpp",
             "// std::mutex\nconst char* k = \"std::mutex\";\n/* std::timed_mutex\n"
             "*/ std::lock_guard<std::recursive_mutex> lock(m);\n"
             "my_std::mutex a; std::mutexes b; const char* c = u8R\"(std::mutex)\";\n"
             "std::unique_lock<std::mutex> d; std::condition_variable e;\n"},
            {"local-ipc/base/mutex.h", "#pragma once\nstd::mutex m;\nstd::condition_variable c;\n"},
            {"worker/registry/reads_test.cpp", "std::mutex m;\n"},
        });
  // An owner entry covers its whole file, not one type: local-ipc/base/mutex.h holds both a
  // std::mutex and a std::condition_variable, and neither is reported. The entry for cli/gone.h
  // matches nothing and becomes a finding.
  const LockTypeOwner owners[] = {
      {"local-ipc/base/mutex.h", "planted"},
      {"cli/gone.h", "planted"},
  };
  const TreeReport report = check_tree(root.path(), {}, owners);
  const std::set<std::pair<std::string, std::size_t>> expected = {
      {"runtime/daemon/notify.h", 4},
      {"runtime/daemon/notify.h", 5},
      {"worker/registry/reads.cpp", 4},
      {"worker/registry/reads.cpp", 6},
      {"cli/gone.h", 0},
  };
  EXPECT_EQ(places(report.findings), expected) << all_text(report.findings);
  // reads.cpp line 6 names two.
  EXPECT_EQ(report.findings.size(), expected.size() + 1) << all_text(report.findings);
  const std::string text = all_text(report.findings);
  // The message names the type without a leading "::", even where the source writes
  // ::std::shared_mutex.
  for (const char* line : {
           "runtime/daemon/notify.h:4: std::mutex carries no lock annotations: hold ipc::Mutex "
           "or ipc::CondVar (local-ipc/base/mutex.h), which clang's lock checks follow\n",
           "runtime/daemon/notify.h:5: std::shared_mutex carries no lock annotations",
           "worker/registry/reads.cpp:4: std::recursive_mutex carries",
           "cli/gone.h: the allow-list lets this file hold a standard lock type, which it does "
           "not\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
}

// The exception for the workspace selection goes stale, and says so, once
// the file stops including the parser.
TEST(LayeringCheck, AWallExceptionItsFileNoLongerNeedsIsAFinding) {
  // The file has to be planted for this finding to appear. The other trees that leave
  // workspace_selection.h out expect no such finding, unlike an allow-list entry, which is
  // reported even when its file does not exist.
  testing::TempDir root;
  plant(root.path(), {{"cli/workspace/workspace_selection.h",
                       "#pragma once\n#include \"cli/output/cli_error.h\"\n"}});
  const TreeReport report = check_tree(root.path(), {});
  // Stops the test here if the count is wrong, since the next check reads the first element.
  ASSERT_EQ(report.findings.size(), 1u) << all_text(report.findings);
  // Compares the full text, which has no line number because the finding is about the file as a
  // whole.
  EXPECT_EQ(format_finding(report.findings[0]),
            "cli/workspace/workspace_selection.h: the walls let this file include "
            "\"cli/commands/parser.h\", which it does not");
}

// A header under testing/ is not shipped, so the walk reads no file at all. Making that a finding
// keeps a mistyped root from passing, as the program exits with status 1 on any finding.
TEST(LayeringCheck, ARootWithoutShippedSourcesFails) {
  testing::TempDir root;
  plant(root.path(), {{"testing/helper.h", "#pragma once\n"}});
  const TreeReport report = check_tree(root.path(), {});
  ASSERT_EQ(report.findings.size(), 1u);
  EXPECT_EQ(report.findings[0].message, "no shipped sources below this folder");
}

}  // namespace
}  // namespace brackwen::layering
