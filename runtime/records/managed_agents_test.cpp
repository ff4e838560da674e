#include "runtime/records/managed_agents.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "local-ipc/json/json_reader.h"

namespace brackwen::records {

using namespace json;
namespace {

const std::string kWorkspace =
    R"({"owner":"usr_1","available":true,"path":"/srv/a b","mode":"m","access":"none",)"
    R"("harness":"jcode","revision":4})";

std::string inventory_with_entry(const std::string& entry) {
  return R"({"entries":[)" + entry + "]}";
}

TEST(ReadInventory, Table) {
  struct Case {
    std::string text;
    bool ok;
  };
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
  EXPECT_EQ(second.settings->get().dump(), R"({"name":6})");
  EXPECT_EQ(second.binding->get().dump(), "[1]");
  EXPECT_EQ(second.workspace, (Workspace{"usr_1", true, "/srv/a b", "m", "none", "jcode", 4}));
  EXPECT_TRUE(second.runnable);
  ASSERT_TRUE(inventory->runtime.has_value());
  EXPECT_EQ(inventory->runtime->get().dump(), R"({"v":"1"})");
}

TEST(ReadInventory, ErrorPointsIntoTheEntry) {
  auto read = read_inventory(inventory_with_entry(R"({"base":"b","id":"x","workspace":{}})"));
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().message.find("entries[0].workspace.owner"), std::string::npos)
      << read.error().message;
}

TEST(ReadWorkspace, Table) {
  auto with = [](std::string_view member) {
    std::string text = kWorkspace;
    text.insert(text.size() - 1, member);
    return text;
  };
  struct Case {
    std::string text;
    bool ok;
  };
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
    EXPECT_EQ(read_json_text(c.text, read_workspace).ok(), c.ok) << c.text;
  }
}

TEST(ReadManagedBinding, Table) {
  const ManagedBinding four{"a1", "https://api", "usr_1", "agtc_1", "", "", 0};
  struct Case {
    std::string text;
    std::optional<ManagedBinding> expected;
  };
  const Case cases[] = {
      {R"({"id":"a1","apiOrigin":"https://api","senderId":"usr_1","connectionId":"agtc_1"})", four},
      {R"(["a1","https://api","usr_1","agtc_1"])", four},
      {R"(["a1","https://api","usr_1"])", std::nullopt},
      {R"({"id":"a1","apiOrigin":"https://api","connectionId":"agtc_1"})", std::nullopt},
      {R"({"id":"a1","apiOrigin":"https://api","senderId":"usr_1","connectionId":"agtc_1",)"
       R"("deviceId":"dev_1","topicId":"topic_1","revision":9,"extra":true})",
       ManagedBinding{"a1", "https://api", "usr_1", "agtc_1", "dev_1", "topic_1", 9}},
      {R"(["a1","https://api","usr_1","agtc_1","dev_1","topic_1",9])",
       ManagedBinding{"a1", "https://api", "usr_1", "agtc_1", "dev_1", "topic_1", 9}},
      {R"(["a1","https://api","usr_1","agtc_1","dev_1","topic_1",9,0])", std::nullopt},
      {R"({"id":"a1","apiOrigin":"https://api","senderId":"usr_1","connectionId":"agtc_1","deviceId":null})",
       std::nullopt},
      {R"({"id":"a1","apiOrigin":"https://api","senderId":"usr_1","connectionId":"agtc_1","revision":null})",
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_json_text(c.text, read_managed_binding_record);
    ASSERT_EQ(read.ok(), c.expected.has_value()) << c.text;
    if (read.ok()) {
      EXPECT_EQ(*read, *c.expected) << c.text;
    }
  }
}

TEST(ReadManagedBinding, WholeFileFailsOnOneBadElement) {
  const auto read_file = list_of(read_managed_binding_record);
  auto good = read_json_text(
      R"([["a","o","s","c"],{"id":"b","apiOrigin":"o","senderId":"s","connectionId":"c"}])",
      read_file);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->size(), 2u);
  EXPECT_FALSE(read_json_text(R"([["a","o","s","c"],["b","o","s"]])", read_file).ok());
  EXPECT_FALSE(read_json_text(R"({"id":"b"})", read_file).ok());
}

}  // namespace
}  // namespace brackwen::records
