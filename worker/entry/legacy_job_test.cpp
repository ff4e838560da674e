// The legacy job ("managed-{id}.job.json") that an earlier worker left has
// two readers: resume looks for sessions it would strand, and a run's first
// journal starts from the job's turn. Each reads the same file its own way.
#include "testing/worker/registry_test_support.h"
#include "worker/entry/pause_resume.h"
#include "worker/registry/turn_journal.h"

namespace brackwen::worker::test {
namespace {

const std::string kLegacyCommit(40, 'e');
const std::string kLegacyBinding(64, 'd');

class LegacyJobReadersTest : public StateRootTest {
 protected:
  // "resumes", or "held" when resume is refused.
  std::string resume_check() {
    ManagedConfig entry;
    entry.baseline = kLegacyCommit;  // only an entry with a checkout looks
    auto root = open_root();
    auto checked = check_legacy_workspace(root, "a", entry);
    if (checked) return "resumes";
    EXPECT_EQ(checked.error(), ManageFailure::unavailable());
    return "held";
  }
  // "idle", "busy" or "refused": how a run's journal starts from the job.
  std::string journal_start() {
    auto root = open_root();
    auto loaded = load_journal(root, "a", kLegacyBinding);
    if (loaded) return "idle";
    return loaded.error().message == journal::kLegacyBusyMessage ? "busy" : "refused";
  }
};

TEST_F(LegacyJobReadersTest, EachReadsTheSameFileItsOwnWay) {
  struct Case {
    std::string text;
    std::string resume;   // "resumes" or "held"
    std::string journal;  // "idle", "busy" or "refused"
  };
  const Case cases[] = {
      {"{}", "resumes", "idle"},
      {R"({"pending":{"data":{"message_id":"msg_1"}},"reply":"draft"})", "resumes", "busy"},
      {R"({"session_id":"s","completed":4})", "held", "idle"},
      // A base the sessions belong to lets resume go on.
      {R"({"topic_sessions":{"t":{"id":"s"}},"base":")" + kLegacyCommit + R"("})", "resumes",
       "idle"},
      {R"({"topic_sessions":{"t":{"id":"s"}},"base":"b"})", "resumes", "refused"},
      {R"({"topic_sessions":{}})", "resumes", "idle"},
      {R"({"reply":"draft","reply":""})", "held", "refused"},
      {R"({"write_started":true})", "resumes", "busy"},
      {R"({"topic_sync":{"candidates":["msg_2"]}})", "resumes", "busy"},
      {R"({"topic_sync":{"candidates":null}})", "resumes", "refused"},
      {R"({"topic_sessions":{"t":5}})", "held", "idle"},
      {R"({"dm_sessions":[]})", "held", "idle"},
      {R"({"dm_session":{}})", "held", "idle"},
      {R"({"base":null})", "resumes", "refused"},
      {R"({"pending":{"sequence":1.5}})", "resumes", "busy"},
      {R"({"x":123456789012345678901234567890})", "held", "refused"},
      {"[]", "held", "refused"},
  };
  for (const Case& c : cases) {
    put("managed-a.job.json", c.text);
    EXPECT_EQ(resume_check(), c.resume) << c.text;
    EXPECT_EQ(journal_start(), c.journal) << c.text;
  }
  // Without the file both go on.
  fs::remove(root_path_ / "managed-a.job.json");
  EXPECT_EQ(resume_check(), "resumes");
  EXPECT_EQ(journal_start(), "idle");
}

}  // namespace
}  // namespace brackwen::worker::test
