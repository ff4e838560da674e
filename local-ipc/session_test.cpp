/*
 * Exercises the session readers against real files in a temporary directory, with a manual clock
 * fixed at a known noon. The JSON and date-time tables need no files and call the parser directly.
 * The fixture leaves the configuration directory uncreated, so a test calls make_config before
 * writing anything, and tests of the missing directory check first. Expected fingerprints are
 * built from the same bytes the test wrote, or from the counter value it stored.
 */
#include "local-ipc/session.h"

#include <date/date.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "build_config.h"
#include "local-ipc/sha256.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace brackwen::ipc {
namespace {

namespace fs = std::filesystem;
using std::chrono::nanoseconds;
using NanoTime = std::chrono::sys_time<nanoseconds>;
using namespace date::literals;

constexpr std::string_view kOrigin = "https://api.tolve.example";
// Matches the text "2030-01-01T12:00:00Z" used in the tables below; the two must change together.
const NanoTime kNow = date::sys_days{2030_y / 1 / 1} + std::chrono::hours{12};

std::string human_token() { return std::string(build::kHumanTokenPrefix) + "abcDEF_123-x"; }
std::string agent_token() { return std::string(build::kAgentTokenPrefix) + "abcDEF_123-x"; }

// Ends in a newline, which belongs to the digested bytes, so tests hash this whole string and not
// just the object.
std::string session_text(const std::string& token, const std::string& expires_at) {
  return R"({"token":")" + token + R"(","expires_at":")" + expires_at + "\"}\n";
}

class SessionTest : public ::testing::Test {
 protected:
  // Mode 0700 matters: UnsafeConfigurationDirectory shows that 0755 is refused. The helper returns
  // void because ASSERT macros need that.
  void make_config() { ASSERT_EQ(::mkdir(config_.c_str(), 0700), 0); }
  fs::path session_path() const { return session_file_path(config_, kOrigin); }
  fs::path generation_path() const {
    return fs::path(session_path()).replace_extension("generation");
  }
  static void write(const fs::path& path, std::string_view bytes) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its mode is set and a reader opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  // Writes the counter lowest byte first, the order the reader expects: 5 becomes 05 followed by
  // seven zero bytes.
  void write_generation(std::uint64_t value) {
    std::string bytes;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    write(generation_path(), bytes);
  }
  SessionFingerprint fingerprint() {
    auto read = read_session_with_fingerprint(config_, kOrigin, clock_);
    EXPECT_TRUE(read.ok()) << read.error().describe();
    // After a failed read this returns a generation with all bits set, which matches none of the
    // values the tests expect, so the comparison fails as well.
    return read.ok() ? read->fingerprint : SessionFingerprint{~0ULL, std::nullopt};
  }

  ::brackwen::testing::TempDir temp_;
  // Members are initialised in the order they are declared, so temp_ has to stay above the paths
  // derived from it.
  fs::path base_ = temp_.path();
  fs::path config_ = base_ / "config";
  ManualClock clock_{kNow};
};

TEST(SessionFilePath, NamesTheFileAfterTheOriginDigest) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The extension is part of the name under test, since the lock and generation files are found by
  // replacing it.
  EXPECT_EQ(session_file_path("/cfg", "abc"),
            "/cfg/session-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json");
}

TEST(ReadSessionJson, Shapes) {
  const std::string token = human_token();
  struct Case {
    std::string text;
    bool ok;
  };
  // Member order, unknown members and surrounding whitespace do not matter, and the array form is
  // accepted. A repeated key is refused even when both values agree, as is anything but whitespace
  // after the value.
  const Case cases[] = {
      {session_text(token, "2030-01-01T12:00:00Z"), true},
      {R"({"kind":"human","expires_at":"2030-01-01T12:00:00Z","token":"t"})", true},
      {R"(["t","2030-01-01T12:00:00Z"])", true},
      {" \r\n\t" + session_text(token, "2030-01-01T12:00:00Z") + " \n", true},
      {R"({"token":"t","token":"t","expires_at":"2030-01-01T12:00:00Z"})", false},
      {R"({"token":"t"})", false},
      {R"({"expires_at":"2030-01-01T12:00:00Z"})", false},
      {R"({"token":1,"expires_at":"2030-01-01T12:00:00Z"})", false},
      {R"({"token":"t","expires_at":1893499200})", false},
      {R"({"token":"t","expires_at":"tomorrow"})", false},
      {R"(["t"])", false},
      {R"(["t","2030-01-01T12:00:00Z","x"])", false},
      {R"("t")", false},
      {session_text(token, "2030-01-01T12:00:00Z") + "x", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto session = read_session_json(c.text);
    EXPECT_EQ(session.ok(), c.ok) << c.text;
    if (!session.ok()) {
      EXPECT_EQ(session.error().code, "invalid_json");
    }
  }
  const auto read = read_session_json(session_text(token, "2030-01-01T12:00:00Z"));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->token, token);
  EXPECT_EQ(read->expires_at, kNow);
}

TEST(ReadSessionJson, ExpiryDateTimes) {
  const NanoTime noon = kNow;
  struct Case {
    std::string text;
    std::optional<NanoTime> expected;
  };
  // The offset is subtracted to reach UTC: 14:30 at +02:30 and 09:00 at -03:00 are both noon.
  // Twelve fraction digits are cut rather than rounded, so .123456789999 gives 123456789 ns and
  // not 123456790. Second 60 is refused because the session reader does not accept leap seconds.
  const Case cases[] = {
      {"2030-01-01T12:00:00Z", noon},
      {"2030-01-01t12:00:00z", noon},
      {"2030-01-01T14:30:00+02:30", noon},
      {"2030-01-01T09:00:00-03:00", noon},
      {"2030-01-01T12:00:00-00:00", noon},
      {"2030-01-01T12:00:00.5Z", noon + std::chrono::milliseconds{500}},
      {"2030-01-01T12:00:00.000000001Z", noon + nanoseconds{1}},
      {"2030-01-01T12:00:00.123456789999Z", noon + nanoseconds{123456789}},
      {"2024-02-29T00:00:00Z", NanoTime{date::sys_days{2024_y / 2 / 29}}},
      // Beyond the range of nanoseconds since 1970: the nearest end, never a
      // wrapped-around instant on the other side.
      {"9999-12-31T23:59:59Z", NanoTime::max()},
      {"1600-01-01T00:00:00Z", NanoTime::min()},
      {"2030-02-30T12:00:00Z", std::nullopt},
      {"2023-02-29T12:00:00Z", std::nullopt},
      {"2030-01-01T24:00:00Z", std::nullopt},
      {"2030-01-01T12:60:00Z", std::nullopt},
      {"2030-01-01T12:00:60Z", std::nullopt},
      {"2030-01-01T12:00:00", std::nullopt},
      {"2030-01-01 12:00:00Z", std::nullopt},
      {"2030-1-01T12:00:00Z", std::nullopt},
      {"2030-01-01T12:00:00.Z", std::nullopt},
      {"2030-01-01T12:00:00+0200", std::nullopt},
      {"2030-01-01T12:00:00+02", std::nullopt},
      {"2030-01-01T12:00:00+24:00", std::nullopt},
      {"2030-01-01T12:00:00Z ", std::nullopt},
      {"2030-01-01", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each text passes through the whole session reader, so the table also covers how the reader
    // hands the expiry on and reports a bad one.
    const auto session = read_session_json(R"({"token":"t","expires_at":")" + c.text + "\"}");
    ASSERT_EQ(session.ok(), c.expected.has_value()) << c.text;
    if (session.ok()) {
      EXPECT_EQ(session->expires_at, *c.expected) << c.text;
    }
  }
}

TEST_F(SessionTest, LivenessNeedsAHumanTokenThatExpiresAfterNow) {
  struct Case {
    std::string token;
    NanoTime expires_at;
    bool live;
  };
  // The first three rows step one nanosecond at a time across the limit: an expiry equal to now is
  // already over. The later rows have an hour left, so only the token can make them fail; the
  // human prefix with nothing after it does not count as a Human token.
  const Case cases[] = {
      {human_token(), kNow + nanoseconds{1}, true},
      {human_token(), kNow, false},
      {human_token(), kNow - nanoseconds{1}, false},
      {agent_token(), kNow + std::chrono::hours{1}, false},
      {std::string(build::kHumanTokenPrefix), kNow + std::chrono::hours{1}, false},
      {"", kNow + std::chrono::hours{1}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_is_live_human(Session{c.token, c.expires_at}, clock_), c.live) << c.token;
  }
}

TEST_F(SessionTest, GenerationWithoutASessionFile) {
  const SessionFingerprint initial{0, std::nullopt};
  EXPECT_EQ(fingerprint(), initial);  // no configuration directory
  make_config();
  // An empty directory gives the same fingerprint as a missing one, so creating the directory does
  // not look like a change of session.
  EXPECT_EQ(fingerprint(), initial);
  EXPECT_EQ(*read_session_generation(session_path()), 0u);

  write_generation(5);
  EXPECT_EQ(fingerprint(), (SessionFingerprint{5, std::nullopt}));
  EXPECT_EQ(*read_session_generation(session_path()), 5u);
  // Eight different byte values, so any mix-up in byte order would change the number.
  write_generation(0x0102030405060708ULL);
  EXPECT_EQ(*read_session_generation(session_path()), 0x0102030405060708ULL);

  // Seven bytes pass the read limit and fail the exact size check; nine are stopped by the read
  // limit itself, hence the different message. Both readers must report the same error, since a
  // damaged counter must not pass for 0.
  const struct {
    std::string bytes;
    IoError error;
  } bad[] = {
      {std::string(7, '\0'), IoError::fixed(IoKind::kInvalidData, kInvalidGeneration)},
      {"", IoError::fixed(IoKind::kInvalidData, kInvalidGeneration)},
      {std::string(9, '\0'), IoError::fixed(IoKind::kInvalidData, kFileTooLarge)},
  };
  for (const auto& c : bad) {
    write(generation_path(), c.bytes);
    const auto direct = read_session_generation(session_path());
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error(), c.error);
    const auto through = read_session_with_fingerprint(config_, kOrigin, clock_);
    ASSERT_FALSE(through.ok());
    EXPECT_EQ(through.error(), c.error);
  }
}

TEST_F(SessionTest, LiveSessionAndItsFingerprint) {
  make_config();
  // Expires one second after kNow, so a single step of the clock below reaches the expiry exactly.
  const std::string good = session_text(human_token(), "2030-01-01T12:00:01Z");
  write(session_path(), good);

  auto read = read_session_with_fingerprint(config_, kOrigin, clock_);
  ASSERT_TRUE(read.ok()) << read.error().describe();
  ASSERT_TRUE(read->session.has_value());
  EXPECT_EQ(read->session->token, human_token());
  EXPECT_EQ(read->session->expires_at, kNow + std::chrono::seconds{1});
  EXPECT_EQ(read->fingerprint, (SessionFingerprint{0, sha256(good)}));
  // Another origin has no session.
  const auto other = read_session_with_fingerprint(config_, "https://other.example", clock_);
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->session.has_value());
  EXPECT_EQ(other->fingerprint, SessionFingerprint{});

  clock_.advance(std::chrono::seconds{1});  // now equals the expiry
  read = read_session_with_fingerprint(config_, kOrigin, clock_);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->session.has_value());
  // The file has not changed, so neither has the fingerprint: a session running out is seen
  // through the empty session, not through the fingerprint.
  EXPECT_EQ(read->fingerprint, (SessionFingerprint{0, sha256(good)}));
}

TEST_F(SessionTest, AgentTokenIsNotLiveButStillFingerprinted) {
  make_config();
  const std::string agent = session_text(agent_token(), "2031-01-01T00:00:00Z");
  write(session_path(), agent);
  const auto read = read_session_with_fingerprint(config_, kOrigin, clock_);
  ASSERT_TRUE(read.ok());
  EXPECT_FALSE(read->session.has_value());
  EXPECT_EQ(read->fingerprint.digest, sha256(agent));
  // The plain file reader checks only the form and leaves the kind of token and the expiry to its
  // caller.
  EXPECT_TRUE(read_session_file(session_path()).ok());
}

TEST_F(SessionTest, FingerprintFollowsTheBytesAndTheGeneration) {
  make_config();
  const SessionFingerprint before = fingerprint();
  const std::string text = session_text(human_token(), "2031-01-01T00:00:00Z");
  write(session_path(), text);
  const SessionFingerprint saved = fingerprint();
  EXPECT_NE(saved, before);

  write(session_path(), text);  // the same bytes again
  EXPECT_EQ(fingerprint(), saved);
  // Still the same session once parsed, but the digest covers raw bytes, so it counts as a change.
  write(session_path(), text + " ");  // one more whitespace byte
  EXPECT_NE(fingerprint(), saved);

  // A sign-out raises the generation and removes the file.
  write_generation(1);
  fs::remove(session_path());
  const SessionFingerprint signed_out = fingerprint();
  EXPECT_EQ(signed_out, (SessionFingerprint{1, std::nullopt}));
  // This is what the counter is for: with the file gone and the generation still 0, the state
  // after sign-out would equal the one before sign-in.
  EXPECT_NE(signed_out, before);
}

TEST_F(SessionTest, OversizedSessionFile) {
  make_config();
  const std::string text = session_text(human_token(), "2031-01-01T00:00:00Z");
  // Pads with spaces to exactly 8192 bytes; trailing whitespace keeps the JSON valid, so size
  // alone decides the outcome.
  const std::string padded = text + std::string(kSessionFileLimit - text.size(), ' ');
  write(session_path(), padded);
  EXPECT_TRUE(read_session_file(session_path()).ok());
  const auto at_limit = read_session_with_fingerprint(config_, kOrigin, clock_);
  ASSERT_TRUE(at_limit.ok());
  EXPECT_TRUE(at_limit->session.has_value());

  write(session_path(), padded + " ");  // 8193 bytes
  // The size limit stops the read before any parsing, so both readers return the same error here,
  // unlike for malformed JSON, where their kinds differ.
  const IoError too_large = IoError::fixed(IoKind::kInvalidData, kFileTooLarge);
  const auto file = read_session_file(session_path());
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), too_large);
  const auto fingerprinted = read_session_with_fingerprint(config_, kOrigin, clock_);
  ASSERT_FALSE(fingerprinted.ok());
  EXPECT_EQ(fingerprinted.error(), too_large);
}

TEST_F(SessionTest, MalformedFileKinds) {
  make_config();
  // One text repeats a key and the other lacks expires_at. Both elements must be std::string for
  // the braced list to have a single type, hence the explicit conversion of the first.
  for (const std::string& text :
       {std::string(R"({"token":"a","token":"b","expires_at":"2031-01-01T00:00:00Z"})"),
        R"({"token":")" + human_token() + R"("})"}) {
    write(session_path(), text);
    const auto file = read_session_file(session_path());
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().kind, IoKind::kInvalidData);
    const auto fingerprinted = read_session_with_fingerprint(config_, kOrigin, clock_);
    ASSERT_FALSE(fingerprinted.ok());
    EXPECT_EQ(fingerprinted.error().kind, IoKind::kOther);
    EXPECT_EQ(fingerprinted.error().message, file.error().message);
  }
}

TEST_F(SessionTest, UnsafeConfigurationDirectory) {
  make_config();
  // The session is valid and live, so the directory's mode is the only reason left for the
  // refusal.
  write(session_path(), session_text(human_token(), "2031-01-01T00:00:00Z"));
  ASSERT_EQ(::chmod(config_.c_str(), 0755), 0);
  const auto read = read_session_with_fingerprint(config_, kOrigin, clock_);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), IoError::unsafe());
  EXPECT_EQ(try_lock_session(config_, kOrigin).error(), IoError::unsafe());
}

TEST_F(SessionTest, TryLockSession) {
  // Locking does not create the configuration directory, though the check after the first lock
  // shows that it does create the lock file.
  EXPECT_EQ(try_lock_session(config_, kOrigin).error().kind, IoKind::kNotFound);
  make_config();
  auto first = try_lock_session(config_, kOrigin);
  ASSERT_TRUE(first.ok()) << first.error().describe();
  EXPECT_TRUE(fs::exists(fs::path(session_path()).replace_extension("lock")));
  // The first lock is still held in this scope; a second descriptor conflicts with it even within
  // one process.
  const auto second = try_lock_session(config_, kOrigin);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, IoKind::kWouldBlock);
  // Giving up the descriptor ends the lock, while the lock file itself may stay behind.
  first->reset();
  EXPECT_TRUE(try_lock_session(config_, kOrigin).ok());
}

}  // namespace
}  // namespace brackwen::ipc
