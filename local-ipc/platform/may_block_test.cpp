// Every platform operation that may hold its thread (file contents, syncs,
// file locks, children) refuses, in a debug build, to run on a thread marked
// as an event loop; off a loop the same calls simply work.
#include "local-ipc/base/may_block.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "local-ipc/platform/checked_dir.h"
#include "local-ipc/platform/child_process.h"
#include "local-ipc/platform/fd_io.h"
#include "local-ipc/platform/output_capture.h"
#include "local-ipc/platform/private_dir.h"
#include "local-ipc/platform/remove_tree.h"
#include "testing/child_process_test_support.h"
#include "testing/temp_dir.h"

namespace brackwen::ipc {
namespace {

namespace fs = std::filesystem;

// What an operation is given: a private directory holding "file", a
// directory "tree" and a child that has already been started.
struct Prepared {
  // Held on the directory that `file` lies in, so a case can reach the same file through the
  // directory or by its path.
  PrivateDir dir;
  fs::path file;
  // Started during the setup, so the cases that wait for, end or drop a child exercise only that
  // call and not the start.
  ChildInJob child;
};

Prepared prepare(const fs::path& base) {
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before a case reads them.
  std::ofstream(base / "file") << "bytes";
  ::chmod((base / "file").c_str(), 0600);
  // The inner directory makes the removal case descend a level instead of deleting one empty
  // directory.
  fs::create_directories(base / "tree" / "inner");
  auto dir = open_existing_private_dir(base);
  auto child = spawn_child_in_job(testing::shell("exit 0"));
  // An abort here prints none of the text that the death test looks for, so in a debug build a
  // failed setup cannot pass for a refused call.
  if (!dir.ok() || !child.ok()) std::abort();
  return Prepared{std::move(*dir), base / "file", std::move(*child)};
}

// Whether a call succeeded, with its error when it did not.
template <class T>
::testing::AssertionResult succeeded(const IoResult<T>& result) {
  if (result.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << result.error().describe();
}

::testing::AssertionResult holds(bool condition, const char* what) {
  if (condition) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << what;
}

// One operation under test. `run` may move, overwrite or remove what it is given, so each run
// needs a Prepared of its own; `name` labels the case in failure output.
struct BlockingCase {
  const char* name;
  std::function<::testing::AssertionResult(Prepared&)> run;
};

// The table both tests walk, built on first use. Each entry makes its blocking call and then
// checks the effect, so one lambda serves both as proof that the call works off a loop and as the
// statement that must die on one. An entry added here is covered by both tests.
const std::vector<BlockingCase>& blocking_cases() {
  static const std::vector<BlockingCase> cases = {
      {"read a file",
       [](Prepared& p) {
         auto read = read_file_limited(p.file, 64);
         if (!read.ok()) return succeeded(read);
         return holds(*read == "bytes", "the bytes read differ");
       }},
      {"read a file that is not there",
       [](Prepared& p) {
         // Nothing is there to read, yet on an event loop this call must be refused like the
         // others: the refusal may not depend on the file being found.
         auto read = read_file_limited(p.dir, "absent", 64);
         return holds(!read.ok() && read.error().kind == IoKind::kNotFound,
                      "a missing file is not reported as missing");
       }},
      {"read a file in a held directory",
       [](Prepared& p) {
         auto read = read_file_limited(p.dir, p.file, 64);
         if (!read.ok()) return succeeded(read);
         return holds(*read == "bytes", "the bytes read differ");
       }},
      {"read an open file",
       [](Prepared& p) {
         // The plain open is not what is tested; the refusal has to come from the read that
         // follows.
         UniqueFd fd(::open(p.file.c_str(), O_RDONLY | O_CLOEXEC));
         auto read = read_open_file_limited(fd.get(), 64);
         if (!read.ok()) return succeeded(read);
         return holds(*read == "bytes", "the bytes read differ");
       }},
      {"write a file",
       [](Prepared& p) {
         auto written = write_private_file_atomic(p.dir, "new", "x");
         if (!written.ok()) return succeeded(written);
         // Reads the file back through the same held directory, to show that the bytes arrived
         // under the new name.
         auto read = read_file_limited(p.dir, "new", 64);
         return holds(read.ok() && *read == "x", "the written file does not hold its bytes");
       }},
      {"sync a directory", [](Prepared& p) { return succeeded(sync_private_dir(p.dir)); }},
      {"rename durably",
       [](Prepared& p) {
         auto renamed = replace_in_private_dir(p.dir, "file", "moved");
         if (!renamed.ok()) return succeeded(renamed);
         // Checks both ends of the rename: the old name must be gone and the new one present.
         return holds(!fs::exists(p.file) && fs::exists(p.file.parent_path() / "moved"),
                      "the file was not moved");
       }},
      {"take a lock file",
       [](Prepared& p) {
         auto lock = open_lock_file(p.dir, "lock", true);
         if (!lock.ok()) return succeeded(lock);
         return holds(lock->get() >= 0, "no descriptor holds the lock");
       }},
      {"try a lock",
       [](Prepared& p) {
         UniqueFd fd(::open(p.file.c_str(), O_RDONLY | O_CLOEXEC));
         return succeeded(try_lock_file(fd.get(), LockMode::kShared));
       }},
      {"write to a descriptor",
       [](Prepared& p) {
         UniqueFd fd(::open(p.file.c_str(), O_WRONLY | O_CLOEXEC));
         auto written = write_all(fd.get(), "x");
         if (!written.ok()) return succeeded(written);
         auto read = read_file_limited(p.file, 64);
         // The file was opened without O_TRUNC, so one byte written at offset 0 replaces only the
         // first: "bytes" becomes "xytes".
         return holds(read.ok() && *read == "xytes", "the byte did not reach the file");
       }},
      {"read from a descriptor",
       [](Prepared& p) {
         UniqueFd fd(::open(p.file.c_str(), O_RDONLY | O_CLOEXEC));
         // The file's five bytes are fewer than the cap of 64, so reading stops at the end of the
         // file and not at the cap.
         auto read = read_up_to(fd.get(), 64);
         if (!read.ok()) return succeeded(read);
         return holds(*read == "bytes", "the bytes read differ");
       }},
      {"list a directory",
       [](Prepared& p) {
         auto names = list_dir_names(p.dir, 8);
         if (!names.ok()) return succeeded(names);
         // Directories list their entries in no fixed order, so the names are sorted before they
         // are compared.
         std::sort(names->begin(), names->end());
         return holds(*names == std::vector<std::string>{"file", "tree"},
                      "the listing differs from the directory");
       }},
      {"remove a tree",
       [](Prepared& p) {
         auto removed = remove_tree_at(p.dir.fd(), "tree");
         if (!removed.ok()) return succeeded(removed);
         return holds(!fs::exists(p.file.parent_path() / "tree"), "the tree is still there");
       }},
      {"start a child",
       [](Prepared&) {
         // A second child, apart from the prepared one; waiting for it shows that it ran and
         // exited 0.
         auto child = spawn_child_in_job(testing::shell("exit 0"));
         if (!child.ok()) return succeeded(child);
         auto status = child->wait();
         if (!status.ok()) return succeeded(status);
         return holds(status->success(), "the child did not exit 0");
       }},
      {"start a plain child",
       [](Prepared&) {
         auto child = spawn_plain_child(testing::shell("exit 0"));
         if (!child.ok()) return succeeded(child);
         auto status = child->wait();
         if (!status.ok()) return succeeded(status);
         return holds(status->success(), "the child did not exit 0");
       }},
      {"wait for a child",
       [](Prepared& p) {
         auto status = p.child.wait();
         if (!status.ok()) return succeeded(status);
         return holds(status->success(), "the child did not exit 0");
       }},
      {"end a child's group",
       [](Prepared& p) {
         // The child runs only "exit 0" and may have ended already, so this must succeed either
         // way. For the same reason the check below asks only that the wait succeeds, not how the
         // child ended.
         auto ended = kill_job_processes(p.child);
         if (!ended.ok()) return succeeded(ended);
         auto status = p.child.wait();
         return holds(status.ok(), "the ended child cannot be waited for");
       }},
      {"drop a live child",
       [](Prepared& p) {
         // Taken before the move, since the handle no longer exists when the pid is checked.
         const pid_t pid = p.child.pid();
         { ChildInJob gone = std::move(p.child); }
         // Dropping the handle reaps the child: no zombie is left to signal.
         return holds(::kill(pid, 0) != 0 && errno == ESRCH, "the dropped child was not reaped");
       }},
      {"capture a child's output",
       [](Prepared& p) {
         // The capture takes over the child's output pipe. The second stream gets an empty
         // descriptor and has to come back as empty text.
         auto captured =
             capture_output(std::move(p.child.stdout_pipe()), UniqueFd(), p.child.pidfd(), 64);
         if (!captured.ok()) return succeeded(captured);
         return holds(captured->out.empty() && captured->err.empty(),
                      "a silent child's output is not empty");
       }},
  };
  return cases;
}

// Runs each case on an unmarked thread, where it must give its real result and not merely avoid
// the abort.
TEST(MayBlockTest, BlockingOperationsWorkOffAnEventLoop) {
  for (const BlockingCase& c : blocking_cases()) {
    SCOPED_TRACE(c.name);
    ::brackwen::testing::TempDir base;
    // Made anew for each case, because cases rename, overwrite and delete these files and use up
    // the child.
    Prepared prepared = prepare(base.path());
    // On a marked thread a debug build would abort in the cases below, so a stray mark is reported
    // here first.
    ASSERT_FALSE(on_event_loop_thread());
    EXPECT_TRUE(c.run(prepared));
  }
}

TEST(MayBlockTest, BlockingOperationsStopAProgramOnAnEventLoop) {
  // This style runs the death test in a freshly executed copy of the test program, instead of
  // carrying on straight after a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const BlockingCase& c : blocking_cases()) {
    SCOPED_TRACE(c.name);
    ::brackwen::testing::TempDir base;
    // The setup must come before the mark, since it starts a child itself and would be refused
    // after it. In a debug build the statement runs in a separate process, so the mark does not
    // reach the next case; with NDEBUG the macro runs it in place and expects no death.
    EXPECT_DEBUG_DEATH(
        {
          Prepared prepared = prepare(base.path());
          mark_event_loop_thread();
          (void)c.run(prepared);
        },
        "blocking call on an event loop");
  }
}

}  // namespace
}  // namespace brackwen::ipc
