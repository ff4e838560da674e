/*
 * Checks the roster readers and the reader of the managed-Agent state file on JSON texts. The
 * roster tests cover which inventories and workspaces are accepted, the values and defaults that
 * result, and the path an error carries. The state-file table gives the expected bindings for each
 * text, or none where the file must be refused. The contrast matters: roster records may come as
 * arrays and skip over unknown content, while the state file refuses array entries and malformed
 * members even when the Daemon doesn't bind them.
 */
#include "runtime/records/managed_agents.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "local-ipc/json/json_reader.h"

namespace brackwen::records {

using namespace json;
namespace {

// A complete workspace with all seven members. It is a std::string so that tests can join it to
// other text or copy and extend it.
const std::string kWorkspace =
    R"({"owner":"usr_1","available":true,"path":"/srv/a b","mode":"m","access":"none",)"
    R"("harness":"jcode","revision":4})";

// Wraps one entry, given as complete JSON, in the smallest valid inventory.
std::string inventory_with_entry(const std::string& entry) {
  return R"({"entries":[)" + entry + "]}";
}

TEST(ReadInventory, Table) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Only `entries` is required, and it must be an array. In an entry, null is refused for `alias`,
  // `token` and `runnable`, which have defaults, but accepted for `workspace`, which is optional.
  // In the array form an entry needs its first six positions and may leave off the last two, so
  // five elements fail, six and eight pass, and nine fail. `settings` and `binding` take any JSON
  // value, since nothing inside them is examined.
  const Case cases[] = {
      {R"({"entries":[]})", true},
      {R"({"entries":[],"runtime":null})", true},
      {R"({"entries":[],"runtime":{"os":"linux"},"other":1})", true},
      {R"({})", false},
      {R"({"entries":null})", false},
      {R"({"entries":{}})", false},
      {R"([[]])", false},  // positional needs both elements
      {R"([[],null])", true},
      {R"([[],null,1])", false},
      {inventory_with_entry(R"({"base":"https://a","id":"x"})"), true},
      {inventory_with_entry(R"({"base":"https://a"})"), false},
      {inventory_with_entry(R"({"id":"x"})"), false},
      {inventory_with_entry(R"({"base":"https://a","id":"x","alias":null})"), false},
      {inventory_with_entry(R"({"base":"https://a","id":"x","token":null})"), false},
      {inventory_with_entry(R"({"base":"https://a","id":"x","runnable":null})"), false},
      {inventory_with_entry(R"({"base":"https://a","id":"x","runnable":"yes"})"), false},
      {inventory_with_entry(R"({"base":"https://a","id":"x","extra":[1,{"y":null}]})"), true},
      {inventory_with_entry(R"({"base":"https://a","id":"x","id":"y"})"), false},
      {inventory_with_entry(R"({"base":"https://a","id":"x","settings":{"name":5}})"), true},
      {inventory_with_entry(R"({"base":"https://a","id":"x","binding":"anything"})"), true},
      {inventory_with_entry(R"({"base":"https://a","id":"x","workspace":null})"), true},
      {inventory_with_entry(R"({"base":"https://a","id":"x","workspace":{}})"), false},
      {inventory_with_entry(R"({"base":"https://a","id":"x","workspace":)" + kWorkspace + "}"),
       true},
      {inventory_with_entry(
           R"({"base":"https://a","id":"x","workspace":["o",true,"/p","m","a","h",1]})"),
       true},
      {inventory_with_entry(
           R"({"base":"https://a","id":"x","workspace":["o",true,"/p","m","a","h"]})"),
       false},
      {inventory_with_entry(R"(["https://a","x","",null,null,null])"), true},
      {inventory_with_entry(R"(["https://a","x","",null,null,null,"t",true])"), true},
      {inventory_with_entry(R"(["https://a","x","",null,null])"), false},
      {inventory_with_entry(R"(["https://a","x","",null,null,null,"t",true,1])"), false},
      // A bad second entry fails the whole inventory.
      {R"({"entries":[{"base":"b","id":"x"},{"base":"b"}]})", false},
  };
  for (const Case& c : cases) {
    auto read = read_inventory(c.text);
    EXPECT_EQ(read.ok(), c.ok) << c.text << (read.ok() ? "" : " -> " + read.error().message);
  }
}

TEST(ReadInventory, EntryDefaultsAndValues) {
  auto inventory = read_inventory(
      R"({"entries":[{"base":"https://a","id":"x"},)"
      R"({"base":"https://b","id":"y","alias":"Y","settings":{"name":5,"name":6},)"
      R"("binding":[1],"workspace":)" +
      kWorkspace + R"(,"token":"t","runnable":true,"more":{}}],"runtime":{"v":"1"}})");
  ASSERT_TRUE(inventory.ok()) << inventory.error().message;
  ASSERT_EQ(inventory->entries.size(), 2u);

  // The first entry names only the two required members. Text members then default to empty and
  // `runnable` to false, while the optional ones hold no value at all.
  const WorkerEntry& first = inventory->entries[0];
  EXPECT_EQ(first.base, "https://a");
  EXPECT_EQ(first.id, "x");
  EXPECT_EQ(first.alias, "");
  EXPECT_EQ(first.token, "");
  EXPECT_FALSE(first.runnable);
  EXPECT_FALSE(first.settings.has_value());
  EXPECT_FALSE(first.binding.has_value());
  EXPECT_FALSE(first.workspace.has_value());

  const WorkerEntry& second = inventory->entries[1];
  EXPECT_EQ(second.alias, "Y");
  ASSERT_TRUE(second.settings.has_value());
  // The repeated `name` inside `settings` is not refused, and the last value, 6, is kept. A
  // repeated member of the entry itself, such as two `id`s, fails the read.
  EXPECT_EQ(second.settings->get().dump(), R"({"name":6})");
  EXPECT_EQ(second.binding->get().dump(), "[1]");
  EXPECT_EQ(second.workspace, (Workspace{"usr_1", true, "/srv/a b", "m", "none", "jcode", 4}));
  EXPECT_TRUE(second.runnable);
  ASSERT_TRUE(inventory->runtime.has_value());
  EXPECT_EQ(inventory->runtime->get().dump(), R"({"v":"1"})");
}

TEST(ReadInventory, ErrorPointsIntoTheEntry) {
  // The empty workspace is valid JSON but lacks every required member. `owner` is the first in the
  // field table, so the error names that one, with the path leading to it from the inventory.
  auto read = read_inventory(inventory_with_entry(R"({"base":"b","id":"x","workspace":{}})"));
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().message.find("entries[0].workspace.owner"), std::string::npos)
      << read.error().message;
}

TEST(ReadWorkspace, Table) {
  // Inserts a member just before the closing brace, so the text passed in must start with a comma.
  auto with = [](std::string_view member) {
    std::string text = kWorkspace;
    text.insert(text.size() - 1, member);
    return text;
  };
  struct Case {
    std::string text;
    bool ok;
  };
  // `revision` must be written as a non-negative integer: -1 fails, and so does 2.0, although its
  // value is whole. An empty `path` is accepted, because the reader takes any string, but a null
  // one is not.
  const Case cases[] = {
      {kWorkspace, true},
      {with(R"(,"extra":1)"), true},
      {R"({"owner":"o","available":true,"path":"/p","mode":"m","access":"a","harness":"h","revision":-1})",
       false},
      {R"({"owner":"o","available":true,"path":"/p","mode":"m","access":"a","harness":"h","revision":2.0})",
       false},
      {R"({"owner":"o","available":true,"path":"/p","mode":"m","access":"a","harness":"h"})",
       false},
      {R"({"owner":null,"available":true,"path":"/p","mode":"m","access":"a","harness":"h","revision":1})",
       false},
      {R"({"owner":"o","available":true,"path":null,"mode":"m","access":"a","harness":"h","revision":1})",
       false},
      {R"({"owner":"o","available":true,"path":"","mode":"m","access":"a","harness":"h","revision":1})",
       true},
  };
  for (const Case& c : cases) {
    // `read_workspace` takes a parsed value, so `read_json_text` does the parsing first and then
    // hands it over.
    EXPECT_EQ(read_json_text(c.text, read_workspace).ok(), c.ok) << c.text;
  }
}

// The whole file as the Daemon reads it: the state-document parse, at most
// 64 entries, the seven members it binds and what it leaves alone.
TEST(ReadManagedAgentsFile, Table) {
  // The four members an entry must name, without braces, so that a case can append more members or
  // repeat the entry.
  const std::string four =
      R"("id":"a1","apiOrigin":"https://api","senderId":"usr_1","connectionId":"agtc_1")";
  // Builds a file with a single entry. `more` is either empty or starts with a comma.
  const auto file = [&](std::string_view more) { return "[{" + four + std::string(more) + "}]"; };
  // What the four members alone give: device and topic empty, revision 0.
  const ManagedBinding bare{"a1", "https://api", "usr_1", "agtc_1", "", "", 0};
  // Copies `bare` and lets the case change only the members it is about.
  const auto with = [&](auto change) {
    ManagedBinding b = bare;
    change(b);
    return b;
  };
  std::string sixty_four = "[";
  // Only the first entry goes without a leading comma. The list stays open after the loop because
  // the 65-entry text is built from it; closing it earlier would put the extra entry behind the
  // bracket.
  for (int i = 0; i < 64; ++i) sixty_four += (i ? ",{" : "{") + four + "}";
  const std::string sixty_five = sixty_four + ",{" + four + "}]";
  sixty_four += "]";
  std::string nested_125 = "1";
  // Wraps the 1 in 125 arrays. In a file, the outer array and the entry object add two levels, so
  // the row that uses this as it is reaches 127 and is read, while the row with one more array
  // reaches 128 and is refused.
  for (int i = 0; i < 125; ++i) nested_125 = "[" + nested_125 + "]";
  struct Case {
    std::string text;
    std::optional<std::vector<ManagedBinding>> expected;  // none: refused
  };
  // Numbers are checked even in members that are not bound: `big` is one above the largest
  // unsigned 64-bit value, `small` one below the lowest signed one, and each refuses the file. A
  // repeated member does the same, as `x` shows. Two entries with the same id are both returned,
  // and names are matched exactly, so `ID` counts as unknown. Empty strings satisfy the four
  // required members. A byte order mark before the array is refused.
  const Case cases[] = {
      // Valid files.
      {"[]", std::vector<ManagedBinding>{}},
      {" [ ]\n", std::vector<ManagedBinding>{}},
      {file(""), std::vector{bare}},
      {file(R"(,"deviceId":"dev_1","topicId":"topic_1","revision":18446744073709551615)"),
       std::vector{with([](ManagedBinding& b) {
         b.device_id = "dev_1";
         b.topic_id = "topic_1";
         // The largest unsigned 64-bit value must arrive exactly. No signed 64-bit type can hold
         // it, hence the suffix.
         b.revision = 18446744073709551615u;
       })}},
      {"[{" + four + "},{" + four + "}]", std::vector{bare, bare}},
      {sixty_four, std::vector<ManagedBinding>(64, bare)},
      // Members the Daemon does not bind, known to the worker or not.
      {file(R"(,"later":{"x":[1,{"y":null}]})"), std::vector{bare}},
      {file(R"(,"deep":)" + nested_125), std::vector{bare}},
      {file(R"(,"name":"Agent","repo":"/srv/a1","settings":null,"paused":true)"),
       std::vector{bare}},
      {file(R"(,"id2":"x","ID":"y")"), std::vector{bare}},
      // Damaged files.
      {"", std::nullopt},
      {"[", std::nullopt},
      {"[]x", std::nullopt},
      {"{}", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
      {"[null]", std::nullopt},
      {R"(["a1"])", std::nullopt},
      {"[{" + four + "},{" + four + R"(,"id":"a2"})", std::nullopt},
      {file(R"(,"x":1,"x":2)"), std::nullopt},
      {file(R"(,"deep":[)" + nested_125 + "]"), std::nullopt},
      {file(R"(,"big":18446744073709551616)"), std::nullopt},
      {file(R"(,"small":-9223372036854775809)"), std::nullopt},
      {sixty_five, std::nullopt},
      {"\xef\xbb\xbf[]", std::nullopt},
      // Missing members: four are needed, three have defaults.
      {R"([{"apiOrigin":"https://api","senderId":"usr_1","connectionId":"agtc_1"}])", std::nullopt},
      {R"([{"id":"a1","senderId":"usr_1","connectionId":"agtc_1"}])", std::nullopt},
      {R"([{"id":"a1","apiOrigin":"https://api","connectionId":"agtc_1"}])", std::nullopt},
      {R"([{"id":"a1","apiOrigin":"https://api","senderId":"usr_1"}])", std::nullopt},
      {"[{}]", std::nullopt},
      // Each member's edges.
      {R"([{"id":"","apiOrigin":"","senderId":"","connectionId":""}])",
       std::vector{ManagedBinding{}}},
      {file(R"(,"deviceId":"","topicId":"","revision":0)"), std::vector{bare}},
      {file(R"(,"revision":1.0)"), std::nullopt},
      {file(R"(,"revision":1e3)"), std::nullopt},
      {file(R"(,"revision":-1)"), std::nullopt},
      {file(R"(,"revision":"1")"), std::nullopt},
      {file(R"(,"revision":null)"), std::nullopt},
      {file(R"(,"deviceId":null)"), std::nullopt},
      {file(R"(,"deviceId":1)"), std::nullopt},
      {file(R"(,"topicId":null)"), std::nullopt},
      {file(R"(,"topicId":["topic_1"])"), std::nullopt},
      {R"([{"id":null,"apiOrigin":"https://api","senderId":"usr_1","connectionId":"agtc_1"}])",
       std::nullopt},
      {R"([{"id":1,"apiOrigin":"https://api","senderId":"usr_1","connectionId":"agtc_1"}])",
       std::nullopt},
      {R"([{"id":"a1","apiOrigin":true,"senderId":"usr_1","connectionId":"agtc_1"}])",
       std::nullopt},
      {R"([{"id":"a1","apiOrigin":"https://api","senderId":{},"connectionId":"agtc_1"}])",
       std::nullopt},
      {R"([{"id":"a1","apiOrigin":"https://api","senderId":"usr_1","connectionId":null}])",
       std::nullopt},
      // The worker refuses these files, and so does the Daemon, which reads
      // them with the worker's reader: members of the wrong kind that the
      // Daemon does not bind, and entries in the array form, whose positions
      // the two programs never shared.
      {file(R"(,"name":5)"), std::nullopt},
      {file(R"(,"paused":"yes")"), std::nullopt},
      {file(R"(,"settings":"x")"), std::nullopt},
      {file(R"(,"settings":{"contextMessages":1.5})"), std::nullopt},
      {R"([["a1","https://api","usr_1","agtc_1"]])", std::nullopt},
      {R"([["a1","https://api","usr_1","agtc_1","dev_1","topic_1",9]])", std::nullopt},
      {R"([["a","o","s","c"],{"id":"b","apiOrigin":"o","senderId":"s","connectionId":"c"}])",
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_managed_agents_file(c.text);
    // An assertion, not an expectation: a mismatch ends the test here, so `c.expected` is only
    // dereferenced below when it holds a value.
    ASSERT_EQ(read.ok(), c.expected.has_value())
        << c.text << (read.ok() ? "" : " -> " + read.error().message);
    if (read.ok()) {
      EXPECT_EQ(*read, *c.expected) << c.text;
    }
  }
}

}  // namespace
}  // namespace brackwen::records
