/*
 * Checks the rules for texts, origins and managed Agent entries, mostly through tables of inputs
 * with their expected verdicts. Entry tests start from a valid JSON entry, change a copy and pass
 * it to parse_managed_agents, so that a refusal can be laid to the change. The file tests go one
 * step further out: they put raw bytes into a state root and read them back with
 * read_managed_agents, which also covers JSON syntax, nesting depth and an absent file.
 */
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "testing/worker/registry_test_support.h"
#include "worker/registry/entry_origin.h"
#include "worker/registry/managed_entries.h"
#include "worker/registry/state_write.h"
#include "worker/registry/text_rules.h"

namespace brackwen::worker::test {
namespace {

// 32 lower-case hex digits, the tail that the connection, topic, sender and device ids and the
// managed branch names here all carry.
const std::string kRulesHex = "0123456789abcdef0123456789abcdef";
// A credential-shaped run of the build's family.
const std::string kRun =
    std::string(build::kAgentTokenPrefix).substr(0, 2) + "_x_" + std::string(43, 'A');

// The limit counts bytes, not characters: U+00E9 takes two bytes and fails a limit of 1. The last
// two rows mark the edge of the credential check: with a two-character prefix kRun is 2 + 3 + 43 =
// 48 characters, and its first 47 pass as ordinary text.
TEST(TextRulesTest, PrintableTexts) {
  const struct {
    std::string text;
    std::size_t max;
    bool ok;
  } cases[] = {
      {"", 0, true},
      {std::string(80, 'a'), 80, true},
      {std::string(81, 'a'), 80, false},
      {"tab\there", 80, false},
      {"line\nfeed", 80, false},
      {"caf\u00e9 \u00e0 la carte", 80, true},
      {"no\u00a0break", 80, false},     // a space separator other than U+0020
      {"zero\u200bwidth", 80, false},   // Cf
      {"private\ue000use", 80, false},  // Co
      {"\xff\xfe", 80, false},          // not UTF-8
      {"\u00e9", 1, false},             // two bytes
      {"x " + kRun + " y", 200, false},
      {"x " + kRun.substr(0, 47), 200, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_printable_text(c.text, c.max), c.ok) << c.text;

  // Here the limit of 500 counts characters: the mixed row has 250 + 250 + 1 = 501 of them and
  // fails. Digits alone are refused, while digits among words pass.
  const struct {
    std::string text;
    bool ok;
  } descriptions[] = {
      {"", true},
      {"12345", false},
      {"Reviews 12 files", true},
      {std::string(500, 'a'), true},
      {std::string(501, 'a'), false},
      {std::string(250, 'a') + std::string(250, ' ') + "\u00e9", false},  // 501 characters
      {"Kanji \u6f22", true},
  };
  for (const auto& c : descriptions) EXPECT_EQ(is_valid_description(c.text), c.ok) << c.text;
}

TEST(TextRulesTest, SlugsPathsAndBranches) {
  EXPECT_TRUE(is_agent_slug("a", 40));
  // One letter and 39 dashes make exactly 40 characters, the limit passed in; 41 letters fail
  // below.
  EXPECT_TRUE(is_agent_slug("a" + std::string(39, '-'), 40));
  for (const char* bad : {"A1", "1ab", "ab.c", ""}) EXPECT_FALSE(is_agent_slug(bad, 40)) << bad;
  EXPECT_FALSE(is_agent_slug(std::string(41, 'a'), 40));

  for (const char* good : {"docs/notes.md", "a", "a/b/c"}) {
    EXPECT_TRUE(is_safe_relative_path(good)) << good;
  }
  // Beyond absolute and empty paths, this refuses "." segments, empty segments, a trailing slash,
  // a backslash, a colon and a leading ".github".
  for (const char* bad : {"./a", "a//b", ".github/x", "a/", "a\\b", "c:x", "/a", ""}) {
    EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
  }
  EXPECT_TRUE(is_stored_absolute_path("/srv/repo"));
  EXPECT_FALSE(is_stored_absolute_path("srv/repo"));
  EXPECT_FALSE(is_stored_absolute_path("C:\\repo"));

  // 30 characters is the longest label shown to enter a branch name unchanged; the 31-character
  // one below takes another form.
  const std::string label30(30, 'a');
  EXPECT_EQ(managed_branch_name(label30, kRulesHex), "brackwen/" + label30 + "-" + kRulesHex);
  const std::string hashed = managed_branch_name(label30 + "b", kRulesHex);
  // The label part stays at 30 characters for a 31-character label, so the name is 9 + 30 + 1 + 32
  // = 72 long, and the hex tail is still whole.
  EXPECT_EQ(hashed.size(), std::string("brackwen/").size() + 30 + 1 + 32);
  EXPECT_NE(hashed.find("-" + kRulesHex), std::string::npos);
  EXPECT_TRUE(check_managed_branch(label30 + "b", hashed));
  // The check looks at the label part and the length, not at the form of the tail: free text after
  // "brackwen/agent-" passes, another label fails, and so does a tail of 100 characters.
  EXPECT_TRUE(check_managed_branch("agent", "brackwen/agent-anything at all"));
  EXPECT_FALSE(check_managed_branch("agent", "brackwen/other-" + kRulesHex));
  EXPECT_FALSE(check_managed_branch("agent", "brackwen/agent-" + std::string(100, 'x')));

  // Works on the text alone: "." goes, ".." takes "b" with it, and the trailing slash is dropped.
  EXPECT_EQ(normalize_path_lexically("/a/./b/../c/"), "/a/c");
  // The first path becomes "/a/b/c" before the comparison. Whole components are compared, so
  // "/a/bc" does not lie under "/a/b" although its text begins that way.
  EXPECT_TRUE(path_starts_with("/a/b/../b/c", "/a/b"));
  EXPECT_FALSE(path_starts_with("/a/bc", "/a/b"));
}

TEST(EntryOriginTest, ParseAndCanonicalForm) {
  const struct {
    std::string text;
    std::optional<std::string> canonical;
    bool stored;
  } cases[] = {
      {"https://API.Example.com:443", "https://api.example.com", true},
      {"https://API.Example.com:443/", "https://api.example.com", false},
      {"HTTPS://api.example.com", "https://api.example.com", false},
      {"https://api.example.com:8443", "https://api.example.com:8443", true},
      {"https://api.example.com/v1", std::nullopt, false},
      {"https://api.example.com?x=1", std::nullopt, false},
      {"ftp://api.example.com", std::nullopt, false},
      {"http://localhost:8080", "http://localhost:8080", true},
      {"http://LOCALHOST", "http://localhost", true},
      {"http://127.1.2.3", "http://127.1.2.3", true},
      {"http://[::1]:9000", "http://[::1]:9000", true},
      {"http://[::1]:80", "http://[::1]", true},
      {"http://10.0.0.1", std::nullopt, false},
      {"http://example.com", std::nullopt, false},
      {"https://user@api.example.com", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical_api_origin(c.text), c.canonical) << c.text;
    EXPECT_EQ(is_stored_api_origin(c.text), c.stored) << c.text;
  }
}

TEST(EntryOriginTest, WorkerOriginTest) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"https://api.example.com", true},   {"https://api.example.com:8443", true},
      {"https://api.example.com/", false}, {"https://api.example.com/v1", false},
      {"https://API.example.com", false},  {"HTTPS://api.example.com", false},
      {"http://127.0.0.1:8080", true},     {"http://127.9.9.9:1", true},
      {"http://127.0.0.1", false},         {"http://127.0.0.1:80", false},
      {"http://127.0.0.1:8080/", false},   {"http://localhost:8080", false},
      {"http://10.0.0.1:8080", false},     {"http://127.0.0.1:8080?x", false},
      {"http://u@127.0.0.1:8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_worker_api_origin(c.text), c.ok) << c.text;
  EXPECT_TRUE(is_loopback_ip("::ffff:127.0.0.2"));
  EXPECT_FALSE(is_loopback_ip("::ffff:10.0.0.2"));
  EXPECT_TRUE(is_loopback_ip("::1"));
  EXPECT_FALSE(is_loopback_ip("localhost"));
  EXPECT_TRUE(is_loopback_http_origin("http://127.0.0.1:8080"));
  EXPECT_FALSE(is_loopback_http_origin("https://127.0.0.1:8080"));
}

// A valid jcode entry; tests change one member at a time.
StateJson jcode_entry(const std::string& id, const std::string& repo) {
  // The branch follows from the id, so changing the id alone leaves a branch that belongs to
  // another label. The connectionId is the same in every call; a file of two such entries must
  // replace one. "someFutureKey" stands for a member the reader does not know and must tolerate.
  return StateJson{
      {"id", id},
      {"name", "Reviewer"},
      {"repo", repo},
      {"baseline", "main"},
      {"branch", managed_branch_name(id, kRulesHex)},
      {"apiOrigin", "https://api.example.com"},
      {"connectionId", "agtc_" + kRulesHex},
      {"topicId", "topic_" + kRulesHex},
      {"senderId", "usr_" + kRulesHex},
      {"credentialFile", "/home/u/.config/cred"},
      {"harness", "jcode"},
      {"jcode", "/usr/bin/jcode"},
      {"someFutureKey", {1, 2}},
  };
}

// One entry read as the worker reads the file, alone in it; the file's own
// rules then leave only the entry's.
std::optional<ManagedConfig> read_alone(const StateJson& entry) {
  StateJson file = StateJson::array();
  file.push_back(entry);
  auto read = parse_managed_agents(file);
  // Any refusal, of the entry or of the file, comes back as none; the callers test only whether a
  // value is there.
  if (!read.ok()) return std::nullopt;
  return read->at(0).config;
}

// Each changed row is built by a lambda that is called on the spot: it copies base or claude,
// alters the copy and returns it, so no row sees another row's change.
TEST(ManagedEntryTest, EntryRules) {
  const StateJson base = jcode_entry("a", "/srv/repo");
  // This entry names no harness and has neither baseline nor branch, which shows that all three
  // may be left out.
  const StateJson claude = {{"id", "c"},
                            {"name", "C"},
                            {"repo", "/srv/c"},
                            {"apiOrigin", "https://api.example.com"},
                            {"connectionId", "agtc_" + kRulesHex},
                            {"topicId", "topic_" + kRulesHex},
                            {"senderId", "usr_" + kRulesHex},
                            {"credentialFile", "/c/cred"},
                            {"claude", "/usr/bin/claude"},
                            {"claudeEnvFile", "/c/env"}};
  const struct {
    const char* what;
    StateJson value;
    bool ok;
  } cases[] = {
      {"valid jcode", base, true},
      {"valid claude (empty harness)", claude, true},
      {"harness Claude",
       [&] {
         auto v = claude;
         v["harness"] = "Claude";
         return v;
       }(),
       false},
      {"codex without env file",
       [&] {
         // Both claude members go, so that the missing codex environment file is what remains to
         // refuse.
         auto v = claude;
         v.erase("claude");
         v.erase("claudeEnvFile");
         v["harness"] = "codex";
         v["codex"] = "/usr/bin/codex";
         return v;
       }(),
       false},
      {"jcode with contextFile",
       [&] {
         auto v = base;
         v["contextFile"] = "a.md";
         return v;
       }(),
       false},
      {"jcode with env file",
       [&] {
         auto v = base;
         v["jcodeEnvFile"] = "/e";
         return v;
       }(),
       true},
      {"id 1ab",
       [&] {
         auto v = base;
         v["id"] = "1ab";
         return v;
       }(),
       false},
      {"name 81 bytes",
       [&] {
         auto v = base;
         v["name"] = std::string(81, 'n');
         return v;
       }(),
       false},
      {"name with run",
       [&] {
         auto v = base;
         v["name"] = kRun;
         return v;
       }(),
       false},
      {"relative repo",
       [&] {
         auto v = base;
         v["repo"] = "srv/repo";
         return v;
       }(),
       false},
      {"origin with slash",
       [&] {
         auto v = base;
         v["apiOrigin"] = "https://api.example.com/";
         return v;
       }(),
       false},
      {"upper hex connection",
       [&] {
         // The length is right at 32 digits; only the case is wrong.
         auto v = base;
         v["connectionId"] = "agtc_" + std::string(32, 'A');
         return v;
       }(),
       false},
      {"device id",
       [&] {
         auto v = base;
         v["deviceId"] = "dev_" + kRulesHex;
         return v;
       }(),
       true},
      {"bad device id",
       [&] {
         auto v = base;
         v["deviceId"] = "dev_1";
         return v;
       }(),
       false},
      {"wrong type",
       [&] {
         auto v = base;
         v["paused"] = "yes";
         return v;
       }(),
       false},
      {"revision u64 max",
       [&] {
         // 18446744073709551615 must survive as an unsigned number; a reader that went through a
         // signed 64-bit type would lose it.
         auto v = base;
         v["revision"] = UINT64_MAX;
         return v;
       }(),
       true},
      {"negative revision",
       [&] {
         auto v = base;
         v["revision"] = -1;
         return v;
       }(),
       false},
      {"read-write 4 of 4",
       [&] {
         // A grant of 4 at revision 4 passes, while the next row's grant of 5 is ahead of its
         // revision and fails.
         auto v = base;
         v["workspaceAccess"] = "read-write";
         v["writeGrant"] = 4;
         v["revision"] = 4;
         return v;
       }(),
       true},
      {"read-write 5 of 4",
       [&] {
         auto v = base;
         v["workspaceAccess"] = "read-write";
         v["writeGrant"] = 5;
         v["revision"] = 4;
         return v;
       }(),
       false},
      {"read-only with grant",
       [&] {
         auto v = base;
         v["workspaceAccess"] = "read-only";
         v["writeGrant"] = 1;
         v["revision"] = 4;
         return v;
       }(),
       false},
      {"read-write with read",
       [&] {
         auto v = base;
         v["workspaceAccess"] = "read-write";
         v["workspaceRead"] = true;
         return v;
       }(),
       false},
      {"full",
       [&] {
         // Full access has to come with read access; the next row drops workspaceRead and is
         // refused.
         auto v = base;
         v["workspaceFull"] = true;
         v["workspaceRead"] = true;
         return v;
       }(),
       true},
      {"full without read",
       [&] {
         auto v = base;
         v["workspaceFull"] = true;
         return v;
       }(),
       false},
      {"branch without baseline",
       [&] {
         auto v = base;
         v.erase("baseline");
         return v;
       }(),
       false},
      {"foreign branch",
       [&] {
         // A managed entry's branch must start with "brackwen/" and the entry's own label, here
         // "brackwen/a-", so a plain "main" fails.
         auto v = base;
         v["branch"] = "main";
         return v;
       }(),
       false},
      {"empty settings",
       [&] {
         // An empty object is accepted just as null is in the next row, although
         // check_agent_settings refuses a default Settings value.
         auto v = base;
         v["settings"] = StateJson::object();
         return v;
       }(),
       true},
      {"null settings",
       [&] {
         auto v = base;
         v["settings"] = nullptr;
         return v;
       }(),
       true},
      {"bad newMessages",
       [&] {
         auto v = base;
         v["settings"] = {{"name", "N"}, {"newMessages", "all"}, {"replyPolicy", "automatic"}};
         return v;
       }(),
       false},
      {"50 context messages",
       [&] {
         // 50 is the highest count accepted; the rows after it try 51 and -1, one step past each
         // end of the range 0 to 50.
         auto v = base;
         v["settings"] = {{"name", "N"},
                          {"newMessages", "direct-only"},
                          {"replyPolicy", "disabled"},
                          {"contextMessages", 50}};
         return v;
       }(),
       true},
      {"51 context messages",
       [&] {
         auto v = base;
         v["settings"] = {{"name", "N"},
                          {"newMessages", "direct-only"},
                          {"replyPolicy", "disabled"},
                          {"contextMessages", 51}};
         return v;
       }(),
       false},
      {"negative context messages",
       [&] {
         auto v = base;
         v["settings"] = {{"name", "N"},
                          {"newMessages", "direct-only"},
                          {"replyPolicy", "disabled"},
                          {"contextMessages", -1}};
         return v;
       }(),
       false},
      {"not an object", StateJson::array(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_alone(c.value).has_value(), c.ok) << c.what;
  }
}

TEST(ManagedEntryTest, FileRules) {
  // Gives only the verdict on the whole file. The entries come in by value, so moving them out
  // leaves the caller's vector intact, and many can be used again below.
  auto file = [](std::vector<StateJson> entries) {
    StateJson array = StateJson::array();
    for (auto& e : entries) array.push_back(std::move(e));
    return parse_managed_agents(array).ok();
  };
  // Takes the entry by value, so a and b stay as they are, and calls can be nested to change two
  // members.
  auto with = [](StateJson v, const char* key, StateJson value) {
    v[key] = std::move(value);
    return v;
  };
  // 31 zeros and one digit make the 32 digits of an id, so n must be from 0 to 9.
  auto connection = [](int n) { return "agtc_" + std::string(31, '0') + std::to_string(n); };
  const StateJson a = jcode_entry("a", "/srv/shared");
  const StateJson b = with(jcode_entry("b", "/srv/shared"), "connectionId", connection(2));
  EXPECT_TRUE(file({}));
  EXPECT_TRUE(file({a, b}));  // both checkouts may share a repo
  EXPECT_FALSE(file({a, with(b, "baseline", "")}));
  EXPECT_FALSE(file({a, with(with(b, "baseline", ""), "repo", "/srv/shared/sub")}));
  EXPECT_FALSE(file({with(a, "baseline", ""), with(b, "repo", "/srv/x/../shared")}));
  EXPECT_FALSE(file({a, with(b, "id", "a")}));
  // Ids and branches still differ here and sharing a repo is allowed, so the repeated connection
  // id alone makes the file fail.
  EXPECT_FALSE(file({a, with(b, "connectionId", a["connectionId"])}));

  std::vector<StateJson> many;
  // Every entry gets its own id, branch and connection id, so that only the count can be at fault.
  // The number is padded to two digits after 30 zeros: 7 gives "07", which keeps the id at 32
  // digits.
  for (int i = 0; i < 65; ++i) {
    const std::string id = "a" + std::to_string(i);
    many.push_back(with(jcode_entry(id, "/srv/r"), "connectionId",
                        "agtc_" + std::string(30, '0') + (i < 10 ? "0" : "") + std::to_string(i)));
  }
  // 65 entries are one too many; taking off the last leaves 64, the most a file may hold.
  EXPECT_FALSE(file(many));
  many.pop_back();
  EXPECT_TRUE(file(many));
  EXPECT_FALSE(parse_managed_agents(StateJson::object()).ok());
}

TEST(ManagedEntryTest, EligibilityAndSettings) {
  // Taking the value relies on jcode_entry being valid, which the first row of EntryRules checks.
  auto entry = *read_alone(jcode_entry("a", "/srv/repo"));
  EXPECT_TRUE(jcode_agent_eligible(entry));
  auto changed = entry;
  changed.api_origin = "http://localhost:8080";
  EXPECT_FALSE(jcode_agent_eligible(changed));  // the worker's own test wants a loopback IP
  changed.api_origin = "https://API.example.com:443";
  EXPECT_TRUE(jcode_agent_eligible(changed));
  changed = entry;
  changed.workspace_access = "read-write";
  EXPECT_FALSE(jcode_agent_eligible(changed));
  changed = entry;
  // These settings ask for 1 context message, where the defaults checked below have 0.
  changed.settings = Settings{"N", "", "topic-policy", "automatic", false, 1};
  EXPECT_FALSE(jcode_agent_eligible(changed));

  // The defaults take their name from the entry. The text is compared whole, so the key order,
  // which is alphabetical, counts as well as the values.
  EXPECT_EQ(managed::write_agent_settings_json(default_agent_settings(entry)).dump(),
            R"({"contextMessages":0,"introduction":"","lazyLoading":false,"name":"Reviewer",)"
            R"("newMessages":"topic-policy","replyPolicy":"automatic"})");
  // A default Settings is not valid by itself: it has to be given a name and policies, as in the
  // next line.
  EXPECT_FALSE(check_agent_settings(Settings{}));
  EXPECT_TRUE(check_agent_settings(Settings{"N", "", "direct-only", "disabled", false, 0}));
}

class RepoOverlapTest : public StateRootTest {};

TEST_F(RepoOverlapTest, ByIdentityAlongTheNearestExistingAncestor) {
  // Only outer and outer/inner exist; the other paths named below are never created.
  fs::create_directories(temp_.path() / "outer" / "inner");
  const std::string outer = (temp_.path() / "outer").string();
  // "not-yet" is missing, so its nearest existing ancestor, outer/inner, is what gets placed, and
  // that lies inside outer. The order of arguments matters: the first is the containing path, so
  // the swapped call in the next line is false.
  EXPECT_TRUE(repo_paths_overlap(outer, outer + "/inner/not-yet"));
  EXPECT_FALSE(repo_paths_overlap(outer + "/inner", outer));
  EXPECT_FALSE(repo_paths_overlap((temp_.path() / "elsewhere").string(), outer));
}

class ManagedAgentsFileTest : public StateRootTest {};

// The file as the worker reads it from its state root: the state-document
// parse, an array of at most 64 entry objects, each member of its kind.
TEST_F(ManagedAgentsFileTest, ReadsOrRefusesTheFile) {
  const std::string entry = jcode_entry("a", "/srv/repo").dump();
  const auto file = [&](std::string_view more) {
    std::string text = entry;
    // The new text goes in just before the entry's closing brace, so it must begin with a comma.
    // Working on text and not on a JSON value allows repeated keys and numbers that a StateJson
    // could not hold.
    text.insert(text.size() - 1, more);
    return "[" + text + "]";
  };
  // 125 arrays around a 1. Inside the file's array and the entry's object that makes 127 levels,
  // which is accepted; the refused row wraps one more array around it and reaches 128.
  std::string nested_125 = "1";
  for (int i = 0; i < 125; ++i) nested_125 = "[" + nested_125 + "]";
  // The rows hold pairs at the edges: 18446744073709551615 is accepted, and one more is refused
  // even under an unknown key. A byte order mark, text after the array and a repeated key fail the
  // whole file, whatever the entry says.
  const struct {
    std::string text;
    std::size_t entries;  // with `ok`
    bool ok;
  } cases[] = {
      {"[]", 0, true},
      {" [ ]\n", 0, true},
      {"[" + entry + "]", 1, true},
      {file(R"(,"later":{"x":[1,{"y":null}]})"), 1, true},
      {file(R"(,"deep":)" + nested_125), 1, true},
      {file(R"(,"settings":null,"paused":true,"revision":18446744073709551615)"), 1, true},
      {"", 0, false},
      {"[", 0, false},
      {"[]x", 0, false},
      {"{}", 0, false},
      {"null", 0, false},
      {"[1]", 0, false},
      {"[null]", 0, false},
      {"\xef\xbb\xbf[]", 0, false},
      {file(R"(,"x":1,"x":2)"), 0, false},
      {file(R"(,"deep":[)" + nested_125 + "]"), 0, false},
      {file(R"(,"big":18446744073709551616)"), 0, false},
      // The array form binds members by position; the file never holds it.
      {R"([["a","Reviewer","","/srv/repo","main","https://api.example.com","agtc_)" + kRulesHex +
           R"(","topic_)" + kRulesHex + R"(","usr_)" + kRulesHex +
           R"(","","/home/u/.config/cred","","","","",false,false,"jcode","","","/usr/bin/jcode",)"
           R"("",")" +
           managed_branch_name("a", kRulesHex) + R"("]])",
       0, false},
      // A member of the wrong kind, whether or not the Daemon binds it.
      {file(R"(,"name":5)"), 0, false},
      {file(R"(,"paused":"yes")"), 0, false},
      {file(R"(,"revision":-1)"), 0, false},
      {file(R"(,"revision":1.0)"), 0, false},
      {file(R"(,"deviceId":null)"), 0, false},
      {file(R"(,"writeGrant":"1")"), 0, false},
      {file(R"(,"settings":"x")"), 0, false},
      {file(R"(,"settings":{"contextMessages":1.5})"), 0, false},
  };
  for (const auto& c : cases) {
    put(std::string(kManagedAgentsName), c.text);
    // The state root is opened again for each row, after the row's text has been put in place.
    auto read = read_managed_agents(open_root());
    ASSERT_EQ(read.ok(), c.ok) << c.text;
    // The entries may be looked at only after a successful read, so refused rows stop at the
    // verdict.
    if (read.ok()) {
      EXPECT_EQ(read->size(), c.entries) << c.text;
    }
  }
  // The last row left a file behind; it must go before the next read can show that an absent file
  // counts as an empty list and not as a failure.
  ASSERT_EQ(::unlink((root_path_ / std::string(kManagedAgentsName)).c_str()), 0);
  auto missing = read_managed_agents(open_root());
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

// The fixture files hold what a worker leaves behind: the worker serves the
// entries it wrote and refuses the damaged files, read from its state root.
TEST_F(ManagedAgentsFileTest, ReadsTheFixtures) {
  const char* dir = std::getenv("BRACKWEN_MANAGED_AGENTS_FIXTURES");
  // The variable has to be set by whatever runs the test. This must stop the test on null, since a
  // path cannot be built from a null pointer.
  ASSERT_NE(dir, nullptr);
  const struct {
    const char* file;
    std::size_t entries;  // with `ok`
    bool ok;
  } cases[] = {
      {"two_agents.json", 2, true},
      {"empty.json", 0, true},
      {"repeated_connection_id.json", 0, false},
      {"huge_unknown_integer.json", 0, false},
  };
  for (const auto& c : cases) {
    // Binary mode and the stream buffer iterators below carry each byte over unchanged, white
    // space and line ends included, so the reader sees the fixture exactly as stored.
    std::ifstream in(fs::path(dir) / c.file, std::ios::binary);
    ASSERT_TRUE(in.good()) << c.file;
    put(std::string(kManagedAgentsName), std::string(std::istreambuf_iterator<char>(in), {}));
    auto read = read_managed_agents(open_root());
    // A wrong verdict ends the test at once, with the fixture's name in the message, before the
    // entry count is compared.
    ASSERT_EQ(read.ok(), c.ok) << c.file;
    if (read.ok()) {
      EXPECT_EQ(read->size(), c.entries) << c.file;
    }
  }
}

}  // namespace
}  // namespace brackwen::worker::test
