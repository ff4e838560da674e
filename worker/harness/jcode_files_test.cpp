/*
 * Tests the ending of a session, the rendered configuration, the saved binding and the cleaning of
 * new session files. The first two work on values in memory, while the binding and cleaning tests
 * write files to temporary directories and read them back. Small builders make the JSON, and a
 * fixture supplies an open private directory with a baseline scope that the binding cases alter
 * one field at a time.
 */
#include "worker/harness/jcode_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"
#include "testing/token_fixtures.h"
#include "worker/registry/state_write.h"

namespace brackwen::worker::harness {
namespace {

namespace fs = std::filesystem;
using OrderedJson = json::Json;

const CredentialList kProviderCredentials = {"sk-provider-secret-0123456789"};

// Builds a message with a single text part. A null display_role leaves the key out instead of
// storing null.
OrderedJson message(const std::string& role, const std::string& text,
                    OrderedJson display_role = nullptr) {
  OrderedJson out = {{"role", role},
                     {"content", OrderedJson::array({{{"type", "text"}, {"text", text}}})}};
  if (!display_role.is_null()) out["display_role"] = display_role;
  return out;
}

// Wraps the messages in a snapshot with id s1. A one-message list has to be passed as
// OrderedJson::array, since braces around a single value may be taken as a copy of it and not as
// an array.
SessionFiles session(OrderedJson messages, std::vector<OrderedJson> journal = {}) {
  SessionFiles files{json::JsonValue(OrderedJson{{"id", "s1"}, {"messages", std::move(messages)}}),
                     {}};
  for (OrderedJson& entry : journal) files.journal.emplace_back(std::move(entry));
  return files;
}

// The stored reply has spaces around it, so a match shows that outer blanks are ignored. A message
// with a system display_role must be skipped even at the very end. Text parts are joined in order
// across an image, while content given as a plain string is no match.
TEST(SessionEndsWithTurn, TheLastTwoVisibleMessagesAreThisTurn) {
  const std::string ref = "tolve-prompt-ref-00112233445566778899aabbccddeeff";
  const OrderedJson user = message("user", ref);
  const OrderedJson reply = message("assistant", "  The answer. ");
  const OrderedJson hidden = message("user", "note", "system");
  struct Case {
    const char* name;
    SessionFiles files;
    bool expected;
  };
  const Case cases[] = {
      {"in the snapshot", session({message("user", "x"), user, reply}), true},
      {"a hidden message after the reply", session({user, reply, hidden}), true},
      {"in the journal",
       session(OrderedJson::array({message("user", "x")}),
               {OrderedJson{{"meta", OrderedJson::object()},
                            {"append_messages", OrderedJson::array({user, reply})}}}),
       true},
      {"reply split over two text parts",
       session({user, OrderedJson{{"role", "assistant"},
                                  {"content", OrderedJson::array(
                                                  {{{"type", "text"}, {"text", "The "}},
                                                   {{"type", "image"}},
                                                   {{"type", "text"}, {"text", "answer."}}})}}}),
       true},
      {"the prompt text instead of the reference", session({message("user", "What is it?"), reply}),
       false},
      {"no reply", session(OrderedJson::array({user})), false},
      {"reply first", session({reply, user}), false},
      {"another reply", session({user, message("assistant", "Other.")}), false},
      {"content as a string",
       session({user, OrderedJson{{"role", "assistant"}, {"content", "The answer."}}}), false},
      {"messages not an array",
       SessionFiles{json::JsonValue(OrderedJson{{"id", "s1"}, {"messages", OrderedJson::object()}}),
                    {}},
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_ends_with_turn(c.files, ref, "The answer."), c.expected) << c.name;
  }
}

// Compares the whole text, so a changed key, blank line or order shows up. The secret becomes the
// first path segment, before /v1, and the section name has to equal kProviderProfile.
TEST(RenderJcodeConfig, TheRelayIsTheOneProvider) {
  EXPECT_EQ(render_jcode_config({ipc::kLoopbackAddress, 41234}, "00112233445566778899aabbccddeeff",
                                "vendor/model:1"),
            "[features]\nmemory = false\nswarm = false\n\n[providers.tolve-runtime]\n"
            "type = \"openai-compatible\"\nauth = \"none\"\nrequires_api_key = false\n"
            "base_url = \"http://127.0.0.1:41234/00112233445566778899aabbccddeeff/v1\"\n"
            "default_model = \"vendor/model:1\"\n");
}

class JcodeFiles : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests can dereference dir_
  // without checking it.
  void SetUp() override {
    auto opened = ipc::open_existing_private_dir(temp_.path());
    ASSERT_TRUE(opened.ok());
    dir_.emplace(std::move(*opened));
    scope_.repo = {"/work/repo", 1, 2};
    scope_.endpoint = "https://p.test/v1/chat/completions";
    scope_.model = "m";
    scope_.credential_hash = std::string(64, 'a');
    scope_.prompt_reference_version = 1;
  }

  jcode::Binding stored(const std::string& id) const {
    jcode::SavedSession saved;
    saved.snapshot = json::JsonValue(OrderedJson{{"id", id}, {"messages", OrderedJson::array()}});
    return jcode::Binding{scope_, saved};
  }

  ::brackwen::testing::TempDir temp_;
  // Empty until SetUp opens it. Declared after temp_, so it is destroyed first.
  std::optional<ipc::PrivateDir> dir_;
  jcode::Scope scope_;
};

// The empty directory is tested first, because the later steps leave a binding behind. In the
// table, another model or key quietly drops the session even though s1 was asked for, but another
// repository or an added workspace is an error. The dotted path shows that spelling is normalised
// before the comparison.
TEST_F(JcodeFiles, ReadBindingKeepsTheSessionOnlyForTheSameScopeAndSession) {
  // Nothing stored yet.
  auto fresh = read_jcode_binding(*dir_, scope_, std::nullopt);
  ASSERT_TRUE(fresh.ok());
  EXPECT_FALSE(fresh->session.has_value());
  auto nothing = read_jcode_binding(*dir_, scope_, "s1");
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error(), HarnessError::kInvalidSession);

  struct Case {
    const char* name;
    std::function<void(jcode::Scope&)> change;  // the turn's scope against the stored one
    std::optional<std::string> resume;
    std::variant<bool, HarnessError> expected;  // bool: whether the session is kept
  };
  const Case cases[] = {
      {.name = "same scope, same session",
       .change = [](jcode::Scope&) {},
       .resume = "s1",
       .expected = true},
      {.name = "same scope, no resume",
       .change = [](jcode::Scope&) {},
       .resume = std::nullopt,
       .expected = false},
      {.name = "same scope, another session",
       .change = [](jcode::Scope&) {},
       .resume = "s2",
       .expected = HarnessError::kInvalidSession},
      {.name = "another model drops it",
       .change = [](jcode::Scope& s) { s.model = "other"; },
       .resume = "s1",
       .expected = false},
      {.name = "another key drops it",
       .change = [](jcode::Scope& s) { s.credential_hash = std::string(64, 'b'); },
       .resume = "s1",
       .expected = false},
      {.name = "another repository",
       .change = [](jcode::Scope& s) { s.repo.file_index = 3; },
       .resume = "s1",
       .expected = HarnessError::kInvalidState},
      {.name = "repository path spelled with a dot",
       .change = [](jcode::Scope& s) { s.repo.path = "/work/./repo"; },
       .resume = "s1",
       .expected = true},
      {.name = "a workspace now",
       .change =
           [](jcode::Scope& s) {
             s.workspace = jcode::DirectoryRef{"/w", 1, 9};
           },
       .resume = "s1",
       .expected = HarnessError::kInvalidState},
  };
  for (const Case& c : cases) {
    // Written anew for each case, so that none depends on what an earlier one left.
    ASSERT_TRUE(write_jcode_binding(*dir_, stored("s1")).ok()) << c.name;
    jcode::Scope scope = scope_;
    c.change(scope);
    auto read = read_jcode_binding(*dir_, scope, c.resume);
    if (std::holds_alternative<HarnessError>(c.expected)) {
      ASSERT_FALSE(read.ok()) << c.name;
      EXPECT_EQ(read.error(), std::get<HarnessError>(c.expected)) << c.name;
      continue;
    }
    ASSERT_TRUE(read.ok()) << c.name;
    EXPECT_EQ(read->session.has_value(), std::get<bool>(c.expected)) << c.name;
    // A binding without a session is written back with this turn's scope.
    if (!std::get<bool>(c.expected)) {
      EXPECT_EQ(read->scope, scope) << c.name;
    }
  }

  // Replaces the binding with one whose scope is empty. The temporary stream closes at the end of
  // the statement, so the text is written before the read. Even with no session asked for, the
  // result must be InvalidState and not a fresh binding.
  std::ofstream(temp_.path() / "binding.json") << R"({"scope":{},"session":null})";
  auto broken = read_jcode_binding(*dir_, scope_, std::nullopt);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), HarnessError::kInvalidState);
}

// A refusal must be InvalidSession whatever its cause. In the size case the padding is 700000 and
// 400000 bytes: either file alone is under 1048576, but together they are over it. The service
// token stands as an object key and is not in the credential list, so names must be searched as
// well as values.
TEST_F(JcodeFiles, NewSessionsAreCheckedAndCleaned) {
  const std::string leak = ipc::fixtures::agent_token(std::string(43, 'L'));
  struct Case {
    const char* name;
    std::string snapshot;
    std::optional<std::string> journal;
    bool accepted;
  };
  const std::string ok = R"({"id":"s1","is_debug":false,"working_dir":"/private","messages":[]})";
  const Case cases[] = {
      {.name = "clean", .snapshot = ok, .journal = std::nullopt, .accepted = true},
      {.name = "with a journal",
       .snapshot = ok,
       .journal = R"({"meta":{"original_working_dir":"/x"},"append_messages":[]})"
                  "\n",
       .accepted = true},
      {.name = "debug session",
       .snapshot = R"({"id":"s1","is_debug":true,"messages":[]})",
       .journal = std::nullopt,
       .accepted = false},
      {.name = "another id",
       .snapshot = R"({"id":"s2","messages":[]})",
       .journal = std::nullopt,
       .accepted = false},
      {.name = "journal entry without meta",
       .snapshot = ok,
       .journal = R"({"append_messages":[]})"
                  "\n",
       .accepted = false},
      {.name = "journal line not JSON", .snapshot = ok, .journal = "{\n", .accepted = false},
      {.name = "provider key inside",
       .snapshot = R"({"id":"s1","note":"sk-provider-secret-0123456789"})",
       .journal = std::nullopt,
       .accepted = false},
      {.name = "service token as a key",
       .snapshot = R"({"id":"s1",")" + leak + R"(":1})",
       .journal = std::nullopt,
       .accepted = false},
      {.name = "over 1 MiB together",
       .snapshot = R"({"id":"s1","pad":")" + std::string(700000, 'p') + R"("})",
       .journal = R"({"meta":{},"pad":")" + std::string(400000, 'p') + "\"}\n",
       .accepted = false},
  };
  for (const Case& c : cases) {
    ::brackwen::testing::TempDir sessions;
    // A new directory for each case, so a journal from one case cannot be read as part of the
    // next.
    auto dir = ipc::open_existing_private_dir(sessions.path());
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(write_private_file(*dir, "s1.json", c.snapshot).ok());
    if (c.journal) {
      ASSERT_TRUE(write_private_file(*dir, "s1.journal.jsonl", *c.journal).ok());
    }
    auto read = read_new_session(*dir, "s1", kProviderCredentials);
    ASSERT_EQ(read.ok(), c.accepted) << c.name;
    if (!read) {
      EXPECT_EQ(read.error(), HarnessError::kInvalidSession) << c.name;
      continue;
    }
    // The accepted snapshots are written with a working_dir, so its absence shows that it was
    // removed.
    EXPECT_FALSE(read->snapshot.get().contains("working_dir")) << c.name;
    for (const json::JsonValue& entry : read->journal) {
      // Indexing relies on meta being there, which holds because an entry without it makes the
      // whole read fail.
      EXPECT_FALSE(entry.get()["meta"].contains("original_working_dir")) << c.name;
    }
  }
}

}  // namespace
}  // namespace brackwen::worker::harness
