// Every platform operation that may hold its thread (file contents, syncs,
// file locks, children) refuses, in a debug build, to run on a thread marked
// as an event loop; off a loop the same calls simply work.
#include "local-ipc/base/may_block.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  PrivateDir dir;
  fs::path file;
  ChildInJob child;
};

Prepared prepare(const fs::path& base) {
  std::ofstream(base / "file") << "bytes";
  ::chmod((base / "file").c_str(), 0600);
  fs::create_directories(base / "tree" / "inner");
  auto dir = open_existing_private_dir(base);
  auto child = spawn_child_in_job(testing::shell("exit 0"));
  if (!dir.ok() || !child.ok()) std::abort();
  return Prepared{std::move(*dir), base / "file", std::move(*child)};
}

struct BlockingCase {
  const char* name;
  std::function<void(Prepared&)> run;
};

const std::vector<BlockingCase>& blocking_cases() {
  static const std::vector<BlockingCase> cases = {
      {"read a file", [](Prepared& p) { (void)read_file_limited(p.file, 64); }},
      {"read a file that is not there",
       [](Prepared& p) { (void)read_file_limited(p.dir, "absent", 64); }},
      {"read a file in a held directory",
       [](Prepared& p) { (void)read_file_limited(p.dir, p.file, 64); }},
      {"read an open file",
       [](Prepared& p) {
         UniqueFd fd(::open(p.file.c_str(), O_RDONLY | O_CLOEXEC));
         (void)read_open_file_limited(fd.get(), 64);
       }},
      {"write a file", [](Prepared& p) { (void)write_private_file_atomic(p.dir, "new", "x"); }},
      {"sync a directory", [](Prepared& p) { (void)sync_private_dir(p.dir); }},
      {"rename durably", [](Prepared& p) { (void)replace_in_private_dir(p.dir, "file", "moved"); }},
      {"take a lock file", [](Prepared& p) { (void)open_lock_file(p.dir, "lock", true); }},
      {"try a lock",
       [](Prepared& p) {
         UniqueFd fd(::open(p.file.c_str(), O_RDONLY | O_CLOEXEC));
         (void)try_lock_file(fd.get(), LockMode::kShared);
       }},
      {"write to a descriptor",
       [](Prepared& p) {
         UniqueFd fd(::open(p.file.c_str(), O_WRONLY | O_CLOEXEC));
         (void)write_all(fd.get(), "x");
       }},
      {"read from a descriptor",
       [](Prepared& p) {
         UniqueFd fd(::open(p.file.c_str(), O_RDONLY | O_CLOEXEC));
         (void)read_up_to(fd.get(), 64);
       }},
      {"list a directory", [](Prepared& p) { (void)list_dir_names(p.dir, 8); }},
      {"remove a tree", [](Prepared& p) { (void)remove_tree_at(p.dir.fd(), "tree"); }},
      {"start a child", [](Prepared&) { (void)spawn_child_in_job(testing::shell("exit 0")); }},
      {"start a plain child", [](Prepared&) { (void)spawn_plain_child(testing::shell("exit 0")); }},
      {"wait for a child", [](Prepared& p) { (void)p.child.wait(); }},
      {"end a child's group", [](Prepared& p) { (void)kill_job_processes(p.child); }},
      {"drop a live child", [](Prepared& p) { ChildInJob gone = std::move(p.child); }},
      {"capture a child's output",
       [](Prepared& p) {
         (void)capture_output(std::move(p.child.stdout_pipe()), UniqueFd(), p.child.pidfd(), 64);
       }},
  };
  return cases;
}

TEST(MayBlockTest, BlockingOperationsWorkOffAnEventLoop) {
  for (const BlockingCase& c : blocking_cases()) {
    SCOPED_TRACE(c.name);
    ::brackwen::testing::TempDir base;
    Prepared prepared = prepare(base.path());
    ASSERT_FALSE(on_event_loop_thread());
    c.run(prepared);
  }
}

TEST(MayBlockTest, BlockingOperationsStopAProgramOnAnEventLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const BlockingCase& c : blocking_cases()) {
    SCOPED_TRACE(c.name);
    ::brackwen::testing::TempDir base;
    EXPECT_DEBUG_DEATH(
        {
          Prepared prepared = prepare(base.path());
          mark_event_loop_thread();
          c.run(prepared);
        },
        "blocking call on an event loop");
  }
}

}  // namespace
}  // namespace brackwen::ipc
