/*
 * Checks that a full disk is told once on standard error however many writes then fail. The store
 * is filled with one profile, its file is capped at its present size, and two writes of different
 * kinds run into the cap while descriptor 2 points at a temporary file. The captured text must
 * then equal a single kFull line.
 */
#include "runtime/projection/cache_faults.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "testing/cache_seed.h"
#include "testing/store_fixture.h"

namespace brackwen::projection {
namespace {

// Standard error goes to a file while this lives; text() ends the capture
// and gives what came.
class CapturedStderr {
 public:
  CapturedStderr() : file_(std::tmpfile()), saved_(::dup(STDERR_FILENO)) {
    // Text buffered before the capture goes to the real standard error, not into the file.
    std::fflush(stderr);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~CapturedStderr() {
    restore();
    std::fclose(file_);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  std::string text() {
    restore();
    std::string out;
    // The redirected descriptor shares its offset with file_, so after the writes it stands at the
    // end; without the rewind nothing would be read.
    std::rewind(file_);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file_)) > 0;) {
      out.append(buffer, n);
    }
    return out;
  }

 private:
  void restore() {
    // saved_ is -1 once restored, so the destructor's call after text() does nothing.
    if (saved_ < 0) return;
    // Must come before descriptor 2 is switched back, or buffered text would miss the file.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  std::FILE* file_;
  int saved_;
};

// A sync write that finds the disk full (the file may grow no more) fails
// with a cache error, and so does every later write; the line that says why
// comes once.
TEST(CacheFaults, AFullDiskIsToldOnceWhateverFailsAfter) {
  testing::TempDir dir;
  const auto file = dir.path() / "local.sqlite3";
  auto store = testing::migrate_file(file);
  ASSERT_NE(store, nullptr);
  ::brackwen::testing::CacheSeed seed(store);
  const auth::Principal human = testing::human();
  auto pass = seed.profile(human, {"human", ::brackwen::testing::hex_id("usr_", 1), {}, {}},
                           json::Json{{"actor", {{"type", "human"}}}});
  ASSERT_TRUE(pass.ok()) << pass.error().message;
  // The cap belongs to the connection, not to the file, so it is set on the store's own. Pages
  // already in the file can still be filled.
  testing::with_connection(*store, [](const Connection& db) {
    const std::int64_t pages = testing::query_int(db, "PRAGMA page_count");
    testing::run_sql(db, "PRAGMA max_page_count=" + std::to_string(pages));
  });
  // Twenty titles of 2000 bytes make at least 40,000 bytes.
  std::vector<std::pair<std::string, json::Json>> topics;
  for (std::uint64_t n = 1; n <= 20; ++n) {
    const std::string id = ::brackwen::testing::hex_id("topic_", n);
    topics.emplace_back(id, json::Json{{"id", id},
                                       {"conversation_id", ::brackwen::testing::hex_id("conv_", n)},
                                       {"participant", true},
                                       {"participation_state", "active"},
                                       {"title", std::string(2000, 'x')},
                                       {"unread_count", 0},
                                       {"updated_at", "2026-01-02T03:04:05Z"}});
  }

  CapturedStderr captured;
  auto written = seed.catalog(*pass, "topics", topics);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message, "catalog page: cache_error");
  testing::with_connection(*store, [](const Connection& db) {
    auto again = db.execute_batch(
        "CREATE TABLE filler(x BLOB); INSERT INTO filler VALUES "
        "(zeroblob(100000));");
    EXPECT_FALSE(again.ok());
  });
  // Equality with one line, not a search for it, is what shows that the second failure added
  // nothing.
  EXPECT_EQ(captured.text(), cache_fault_line(DbFault::kFull, file.string()));
  EXPECT_EQ(
      cache_fault_line(DbFault::kFull, file.string()),
      "Daemon cache write failed: no space left on the disk holding \"" + file.string() + "\"\n");
}

}  // namespace
}  // namespace brackwen::projection
