// Test support: small Git repositories made per test by the system's Git in
// the system temporary directory (the build tree lies inside a Git clone),
// with the commit identity passed on the command line.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "local-ipc/platform/child_process.h"
#include "testing/temp_dir.h"

namespace brackwen::worktree::test {

namespace fs = std::filesystem;

struct GitRun {
  int code = -1;
  std::string out;
};

// Runs the system's Git in `dir` as a user of the repository would, but
// with no outside configuration.
inline GitRun git_in(const fs::path& dir, const std::vector<std::string>& args,
                     const fs::path& input = {}) {
  ipc::ChildCommand command;
  command.program = "/usr/bin/git";
  command.args = {"-c", "user.name=Test",
                  "-c", "user.email=test@example.invalid",
                  "-c", "init.defaultBranch=main",
                  "-c", "protocol.file.allow=always",
                  "-C", dir.string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = {"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_CONFIG_GLOBAL=/dev/null",
                 "HOME=/nonexistent", "LC_ALL=C"};
  command.stdout_mode = ipc::ChildCommand::Stdio::kPipe;
  if (!input.empty()) command.stdin_mode = ipc::ChildCommand::Stdio::kPipe;
  GitRun run;
  auto child = ipc::spawn_child_in_job(command);
  if (!child) return run;
  if (!input.empty()) {
    std::ifstream in(input, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (::write(child->stdin_pipe().get(), bytes.data(), bytes.size()) < 0) return run;
    child->stdin_pipe().reset();
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(child->stdout_pipe().get(), buffer, sizeof(buffer));
    if (got <= 0) break;
    run.out.append(buffer, static_cast<std::size_t>(got));
  }
  auto status = child->wait();
  if (status && status->code) run.code = *status->code;
  return run;
}

// Runs Git and requires success; gives its output less one line feed.
inline std::string git_ok(const fs::path& dir, const std::vector<std::string>& args,
                          const fs::path& input = {}) {
  GitRun run = git_in(dir, args, input);
  EXPECT_EQ(run.code, 0) << "git " << (args.empty() ? "" : args.front()) << " in " << dir;
  if (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  return run.out;
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A project repository with one commit on "main", and a private directory
// beside it for the checkouts.
class RepoFixture {
 public:
  RepoFixture() : project_(root_.path() / "project"), state_(root_.path() / "state") {
    fs::create_directories(project_);
    fs::create_directories(state_);
    fs::permissions(state_, fs::perms::owner_all, fs::perm_options::replace);
    git_ok(project_, {"init", "-q"});
    commit("a.txt", "one\n");
  }

  const fs::path& root() const { return root_.path(); }
  const fs::path& project() const { return project_; }
  const fs::path& state() const { return state_; }
  std::string checkout(const std::string& id = "a1") const {
    return (state_ / ("worktree-" + id)).string();
  }

  // Writes a file on the checked-out branch and commits it; gives the commit.
  std::string commit(const std::string& name, const std::string& text, const fs::path& where = {}) {
    const fs::path dir = where.empty() ? project_ : where;
    write_file(dir / name, text);
    git_ok(dir, {"add", "--", name});
    git_ok(dir, {"commit", "-q", "-m", "change " + name});
    return git_ok(dir, {"rev-parse", "HEAD"});
  }
  std::string head(const fs::path& dir) { return git_ok(dir, {"rev-parse", "HEAD"}); }

 private:
  testing::TempDir root_;
  fs::path project_;
  fs::path state_;
};

}  // namespace brackwen::worktree::test
