/*
 * Runs the session store against real files below a temporary directory. The fixture's
 * configuration directory does not exist at first, so the first save has to create it. The tests
 * hand the fingerprint from one step to the next, in the order snapshot, save, clear, and check
 * both the returned results and what is on disk. The JSON and temporary name tests need no
 * fixture, and the last test forks processes so that saves and clears compete for the same files.
 */
#include "cli/login/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "build_config.h"
#include "local-ipc/session.h"
#include "testing/temp_dir.h"

namespace brackwen::cli {
namespace {

namespace chrono = std::chrono;
using NanoTime = chrono::sys_time<chrono::nanoseconds>;

constexpr std::string_view kOrigin = "https://api.example";

// Tokens with different fill characters have the same prefix and length, so only their content
// tells them apart.
std::string human_token(char fill = 'a') {
  return std::string(build::kHumanTokenPrefix) + std::string(43, fill);
}

// The cast comes first because the system clock's own tick may be coarser than nanoseconds. A
// negative argument gives a time that has passed.
NanoTime in_hours(int hours) {
  return chrono::time_point_cast<chrono::nanoseconds>(chrono::system_clock::now()) +
         chrono::hours(hours);
}

// A file that cannot be opened reads as an empty string, so tests that care about absence check
// for existence separately.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class SessionStoreTest : public ::testing::Test {
 protected:
  std::filesystem::path config() const { return root_.path() / "config"; }
  std::filesystem::path session_path() const { return ipc::session_file_path(config(), kOrigin); }
  std::filesystem::path generation_path() const {
    return std::filesystem::path(session_path()).replace_extension("generation");
  }
  ipc::SessionFingerprint snapshot() const {
    auto fp = snapshot_human_session(config(), kOrigin);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(fp.ok()) << fp.error().describe();
    return fp.ok() ? *fp : ipc::SessionFingerprint{};
  }
  // False can mean a refused save or a failed one. Only the failure is recorded as a test error
  // here, which lets callers expect a refusal.
  bool save(const ipc::Session& session, const ipc::SessionFingerprint& fp) {
    auto saved = save_human_session(config(), kOrigin, session, fp);
    EXPECT_TRUE(saved.ok()) << saved.error().describe();
    return saved.ok() && *saved;
  }

  testing::TempDir root_;
};

TEST_F(SessionStoreTest, FirstSaveCreatesPrivateFilesThatTheReadersAgreeWith) {
  EXPECT_EQ(snapshot(), ipc::SessionFingerprint{});
  // A whole number of seconds, so the expected text has no fraction, and far enough ahead to count
  // as live.
  const ipc::Session session{human_token(), NanoTime(chrono::seconds(4102444800))};
  ASSERT_TRUE(save(session, snapshot()));
  EXPECT_EQ(read_file(session_path()),
            "{\"token\":\"" + session.token + "\",\"expires_at\":\"2100-01-01T00:00:00Z\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(session_path().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto read = ipc::read_session_with_fingerprint(config(), kOrigin);
  ASSERT_TRUE(read.ok());
  ASSERT_TRUE(read->session.has_value());
  EXPECT_EQ(read->session->token, session.token);
  EXPECT_EQ(read->session->expires_at, session.expires_at);
  EXPECT_EQ(read->fingerprint, snapshot());
  // No temporary file is left behind.
  std::size_t entries = 0;
  // The count also shows that a save alone creates no generation file; that appears with the first
  // clear.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(config()))
    ++entries;
  EXPECT_EQ(entries, 2u);  // the session and its lock
}

TEST_F(SessionStoreTest, CompareAndSave) {
  const ipc::SessionFingerprint absent = snapshot();
  const ipc::Session first{human_token('a'), in_hours(1)};
  const ipc::Session second{human_token('b'), in_hours(1)};
  ASSERT_TRUE(save(first, absent));
  // A second sign-in that began before the first saved is refused.
  EXPECT_FALSE(save(second, absent));
  EXPECT_EQ(ipc::read_session_file(session_path())->token, first.token);
  // The same bytes over a snapshot of them are written again.
  EXPECT_TRUE(save(first, snapshot()));
  // A save and a clear in between raise the generation: the old "absent"
  // no longer matches.
  ASSERT_TRUE(clear_human_session(config(), kOrigin, first.token).ok());
  // Both states have no file, and they differ only in the counter: 0 in the old snapshot, 1 now.
  EXPECT_EQ(snapshot(), (ipc::SessionFingerprint{1, std::nullopt}));
  EXPECT_FALSE(save(second, absent));
  EXPECT_TRUE(save(second, snapshot()));
}

TEST_F(SessionStoreTest, RefusesSessionsThatAreNotLiveHuman) {
  const std::string agent = std::string(build::kAgentTokenPrefix) + std::string(43, 'a');
  // Each case breaks one condition: a Human token that ran out an hour ago, then an Agent token
  // with an hour left.
  const ipc::Session cases[] = {{human_token(), in_hours(-1)}, {agent, in_hours(1)}};
  for (const ipc::Session& session : cases) {
    auto saved = save_human_session(config(), kOrigin, session, snapshot());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind, ipc::IoKind::kInvalidData);
    EXPECT_EQ(saved.error().message, "invalid or expired Human session");
    // The refusal comes after the staging file was written, so this shows that the data did not
    // reach the session's name.
    EXPECT_FALSE(std::filesystem::exists(session_path()));
  }
}

TEST_F(SessionStoreTest, ClearTouchesOnlyTheStoredHumanToken) {
  const ipc::Session session{human_token('a'), in_hours(1)};
  ASSERT_TRUE(save(session, snapshot()));
  const std::string bytes = read_file(session_path());
  // An Agent token, a Human prefix followed by 124 characters instead of 43, and a Human token of
  // the usual length that is not the stored one.
  const std::string others[] = {std::string(build::kAgentTokenPrefix) + std::string(43, 'a'),
                                std::string(build::kHumanTokenPrefix) + std::string(124, 'a'),
                                human_token('c')};
  for (const std::string& token : others) {
    ASSERT_TRUE(clear_human_session(config(), kOrigin, token).ok());
    EXPECT_EQ(read_file(session_path()), bytes);
    // Raising the counter for a token that does not match would also be a change, so its file must
    // not appear.
    EXPECT_FALSE(std::filesystem::exists(generation_path()));
  }
  ASSERT_TRUE(clear_human_session(config(), kOrigin, session.token).ok());
  EXPECT_FALSE(std::filesystem::exists(session_path()));
  // The length is passed explicitly because the literal's zero bytes would otherwise end the
  // string after one character.
  EXPECT_EQ(read_file(generation_path()), std::string("\x01\0\0\0\0\0\0\0", 8));
  // Nothing saved, nothing to clear; no directory at all is fine too.
  ASSERT_TRUE(clear_human_session(config(), kOrigin, session.token).ok());
  ASSERT_TRUE(clear_human_session(root_.path() / "none", kOrigin, session.token).ok());
}

TEST_F(SessionStoreTest, DamagedCompanionFilesFail) {
  ASSERT_TRUE(save({human_token(), in_hours(1)}, snapshot()));
  // The clear creates the counter file that is damaged next. It also removes the session, and the
  // counter is read for a fingerprint only when there is no session file.
  ASSERT_TRUE(clear_human_session(config(), kOrigin, human_token()).ok());
  {
    std::ofstream out(generation_path(), std::ios::binary | std::ios::trunc);
    // Seven bytes, one short of the eight that a counter takes.
    out << std::string(7, '\x01');
  }
  auto fp = snapshot_human_session(config(), kOrigin);
  ASSERT_FALSE(fp.ok());
  EXPECT_EQ(fp.error().message, "invalid session generation");
  // The save takes its own fingerprint under the lock, so it meets the damaged counter too and
  // fails, instead of returning false as for a mere mismatch.
  auto saved = save_human_session(config(), kOrigin, {human_token(), in_hours(1)},
                                  ipc::SessionFingerprint{});
  EXPECT_FALSE(saved.ok());
}

TEST_F(SessionStoreTest, GenerationAtItsLimitIsNotRaised) {
  const ipc::Session session{human_token(), in_hours(1)};
  ASSERT_TRUE(save(session, snapshot()));
  {
    std::ofstream out(generation_path(), std::ios::binary);
    // Eight bytes of 0xff are 2^64 - 1 in either byte order, so the next raise would overflow.
    out << std::string(8, '\xff');
  }
  ::chmod(generation_path().c_str(), 0600);
  auto cleared = clear_human_session(config(), kOrigin, session.token);
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().message, "session generation exhausted");
  // The limit is checked before anything is written or removed, so the failed clear leaves the
  // user's session in place.
  EXPECT_TRUE(std::filesystem::exists(session_path()));
}

TEST(SessionJson, ExpiryForms) {
  const NanoTime whole(chrono::seconds(1772366400));  // 2026-03-01T12:00:00Z
  // Fractions are written in groups of three digits, and a zero fraction is left out: 120 ms gives
  // .120 rather than .12, and 1 µs gives .000001.
  const std::pair<NanoTime, const char*> cases[] = {
      {whole, "2026-03-01T12:00:00Z"},
      {whole + chrono::milliseconds(120), "2026-03-01T12:00:00.120Z"},
      {whole + chrono::microseconds(1), "2026-03-01T12:00:00.000001Z"},
      {whole + chrono::nanoseconds(123456789), "2026-03-01T12:00:00.123456789Z"},
  };
  for (const auto& [time, text] : cases) {
    // The token "t" has no known prefix. Writing does not judge the session; that check belongs to
    // save_human_session.
    EXPECT_EQ(*write_session_json({"t", time}),
              std::string(R"({"token":"t","expires_at":")") + text + "\"}");
  }
  auto read = ipc::read_session_json(R"({"token":"t","expires_at":"2026-03-01T14:00:00+02:00"})");
  ASSERT_TRUE(read.ok());
  // The offset is not kept: 14:00 at +02:00 is the instant 12:00Z and is written that way.
  EXPECT_EQ(*write_session_json(*read), R"({"token":"t","expires_at":"2026-03-01T12:00:00Z"})");
}

TEST(TempFiles, NamesAndCollisions) {
  testing::TempDir root;
  auto dir = ipc::open_existing_private_dir(root.path());
  ASSERT_TRUE(dir.ok());
  // Declared after dir, to which it keeps a pointer. Locals are destroyed in reverse order, so the
  // staged file is deleted while dir still exists.
  auto staged = create_private_temp_file(*dir);
  ASSERT_TRUE(staged.ok());
  // Four characters of ".tmp" and six random ones.
  EXPECT_EQ(staged->name().size(), 10u);
  EXPECT_TRUE(staged->name().starts_with(".tmp"));
  auto fixed = create_unique_temp_file(*dir, "fixed", "", 0);
  ASSERT_TRUE(fixed.ok());
  // With no random characters the name is fixed and a single attempt is made, so it collides with
  // the file that the previous object still holds.
  auto again = create_unique_temp_file(*dir, "fixed", "", 0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "too many temporary files exist");
  // Dropped without being persisted, staged files are deleted.
}

// Runs `work` in two child processes released at the same moment; gives
// their exit codes.
std::pair<int, int> race(const std::function<int()>& first, const std::function<int()>& second) {
  // Nothing is written to this pipe. Children block in read until the last write end is closed,
  // and then all of them see the end of the file together.
  int gate[2];
  if (::pipe(gate) != 0) return {-1, -1};
  auto spawn = [&](const std::function<int()>& work) {
    const pid_t pid = ::fork();
    // The child closes its copy of the write end first; otherwise it would keep the pipe open
    // itself and wait forever. It leaves through _exit, which skips destructors and exit handlers,
    // so the parent's temporary directory is not removed by a child.
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      // At the end of the file read returns 0 and the loop stops; a negative result, such as an
      // interrupted call, is tried again.
      while (::read(gate[0], &byte, 1) < 0) {
      }
      ::_exit(work());
    }
    return pid;
  };
  const pid_t a = spawn(first);
  const pid_t b = spawn(second);
  ::close(gate[0]);
  ::close(gate[1]);  // releases both
  int status_a = 0, status_b = 0;
  ::waitpid(a, &status_a, 0);
  ::waitpid(b, &status_b, 0);
  // The exit code is defined only for a child that exited normally, so one ended by a signal is
  // reported as -1.
  return {WIFEXITED(status_a) ? WEXITSTATUS(status_a) : -1,
          WIFEXITED(status_b) ? WEXITSTATUS(status_b) : -1};
}

TEST_F(SessionStoreTest, RacingProcessesNeverBothWin) {
  // Which process gets the lock first depends on scheduling, so several rounds give both orders a
  // chance.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // Without this the counter from an earlier round would remain, and the generation 1 expected
    // below would be wrong.
    std::filesystem::remove_all(config());
    const ipc::Session old_session{human_token('o'), in_hours(1)};
    const ipc::Session fresh{human_token('f'), in_hours(1)};
    ASSERT_TRUE(save(old_session, snapshot()));
    const ipc::SessionFingerprint seen = snapshot();
    // One process signs out the old session while another replaces it.
    auto [cleared, saved] =
        race([&] { return clear_human_session(config(), kOrigin, old_session.token).ok() ? 0 : 2; },
             [&] {
               auto r = save_human_session(config(), kOrigin, fresh, seen);
               // Only an exit code comes back from the child: 1 for written, 0 for refused, 2 for
               // an error.
               return r.ok() ? (*r ? 1 : 0) : 2;
             });
    // The clear succeeds in either order. If the save went first, the stored token is no longer
    // the old one and the clear does nothing.
    ASSERT_EQ(cleared, 0);
    if (saved == 1) {
      EXPECT_EQ(ipc::read_session_file(session_path())->token, fresh.token);
      EXPECT_FALSE(std::filesystem::exists(generation_path()));
    } else {
      // Here the clear went first, so the file whose digest is in seen was gone and the save was
      // refused.
      ASSERT_EQ(saved, 0);
      EXPECT_FALSE(std::filesystem::exists(session_path()));
      EXPECT_EQ(snapshot(), (ipc::SessionFingerprint{1, std::nullopt}));
    }
    // Two sign-ins from one state: exactly one is written.
    const ipc::SessionFingerprint now = snapshot();
    auto [a, b] = race(
        [&] {
          auto r = save_human_session(config(), kOrigin, {human_token('x'), in_hours(1)}, now);
          return r.ok() ? (*r ? 1 : 0) : 2;
        },
        [&] {
          auto r = save_human_session(config(), kOrigin, {human_token('y'), in_hours(1)}, now);
          return r.ok() ? (*r ? 1 : 0) : 2;
        });
    // One writer returns 1 and the other 0, in either order. The tokens differ, so the winner's
    // file has a digest that the loser's snapshot cannot match.
    EXPECT_EQ(a + b, 1);
  }
}

}  // namespace
}  // namespace brackwen::cli
