/*
 * Checks the enrollment readers for what they accept and for the values they store. The shared
 * grant fragments run through both the created grant and the page reader, so the two are held to
 * the same rules for the members they have in common. Further cases cover what belongs to one
 * reply alone, such as the token, the paging members and the topic. The subscription reader is
 * also tested by itself, outside a grant.
 */
#include "runtime/records/enrollment_grants.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/json_test_support.h"
#include "testing/token_fixtures.h"

namespace brackwen::records {

using namespace json;
namespace {

using ::brackwen::ipc::fixtures::agent_token;
using json::testing::expect_read_cases;
using json::testing::ReadCase;
using json::testing::via_document;

// The created grant's and the listed grant's members, without the braces.
const ReadCase kGrantMembers[] = {
    {R"("id":"agtc_1")", true},
    {R"("name":"n")", false},  // "id" missing
    {R"("id":"agtc_1","id":"agtc_1")", false},
    {R"("id":"agtc_1","name":"a","name":"b")", false},
    {R"("id":"agtc_1","runtime":{"status":"online"},"runtime":null)", false},
    {R"("id":"agtc_1","scopes":[],"scopes":[])", false},
    {R"("id":"agtc_1","extra":1,"extra":{"deep":[null]})", true},
    {R"("id":"agtc_1","runtime":null,"subscription":null)", true},
    {R"("id":"agtc_1","runtime":{"status":null})", false},
    {R"("id":"agtc_1","runtime":{})", false},
    {R"("id":"agtc_1","runtime":["online"])", true},
    {R"("id":"agtc_1","name":null)", false},
    {R"("id":"agtc_1","description":null)", false},
    {R"("id":"agtc_1","description":5)", false},
    {R"("id":"agtc_1","subscription":{"types":["topic.message.created"]})", true},
    {R"("id":"agtc_1","subscription":{"types":[],"webhook_url":null})", false},
    {R"("id":"agtc_1","subscription":{"webhook_url":"https://h"})", false},
    {R"("id":"agtc_1","subscription":[["topic.message.created"]])", true},
    {R"("id":"agtc_1","subscription":[["a"],"https://h"])", true},
    {R"("id":"agtc_1","subscription":[])", false},
    {R"("id":"agtc_1","scopes":null)", false},
    {R"("id":"agtc_1","expires_at":"later")", false},
    {R"("id":"agtc_1","revoked_at":"whenever","device":{"id":"dev_1"})", true},
    {R"("id":"agtc_1","device":{})", false},
};

TEST(ReadCreatedGrant, Table) {
  // A vector, because the cases are put together at run time from the shared fragments and the
  // extra ones below.
  std::vector<ReadCase> cases;
  for (const ReadCase& c : kGrantMembers) {
    // Runs the fragment once without a token and once with one in front. The expected outcome is
    // the same both times, so a valid token may neither rescue a bad grant nor spoil a good one.
    cases.push_back({"{" + c.text + "}", c.ok});
    cases.push_back({R"({"token":")" + agent_token("x") + R"(",)" + c.text + "}", c.ok});
  }
  // The token may be null or absent, but not a number and not given twice. The array cases fail
  // even with a token and an identifier in plausible positions, since this record is read by name
  // only.
  const ReadCase more[] = {
      {R"({"token":null,"id":"agtc_1"})", true},
      {R"({"token":"a","id":"agtc_1","token":"b"})", false},
      {R"({"token":1,"id":"agtc_1"})", false},
      {R"([")" + agent_token("x") + R"(","agtc_1"])", false},
      {R"([])", false},
      {R"("agtc_1")", false},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  expect_read_cases(read_created_grant, cases);
}

TEST(ReadCreatedGrant, Values) {
  // The members are deliberately mixed: those of the inner grant, the outer grant and the token
  // alternate, and the undeclared "x" sits among them. The values must still land in the right
  // struct.
  auto created = read_created_grant(
      R"({"id":"agtc_1","token":")" + agent_token("secret") +
      R"(","expires_at":"2025-03-01T10:00:00+02:00",)"
      R"("name":"Scout","topic_id":"topic_1","scopes":["message.send"],"x":1,)"
      R"("runtime":{"status":"online"},"subscription":[["topic.message.created"]],)"
      R"("device":{"id":"dev_1"}})");
  ASSERT_TRUE(created.ok()) << created.error().message;
  EXPECT_EQ(created->token, agent_token("secret"));
  const EnrollmentGrant& grant = created->grant;
  // 10:00 at an offset of +02:00 is the instant 08:00Z, so equality here shows that the offset is
  // applied rather than dropped.
  EXPECT_EQ(grant.grant, (Grant{"agtc_1",
                                std::nullopt,
                                parse_rfc3339("2025-03-01T08:00:00Z"),
                                "topic_1",
                                {"message.send"},
                                GrantDevice{"dev_1"}}));
  // Comparing an optional with a plain value is true only if the optional holds one, so this also
  // proves that the runtime was set.
  EXPECT_EQ(grant.runtime, GrantRuntime{"online"});
  EXPECT_EQ(grant.name, "Scout");
  // The text has no "description", so the member keeps its empty initial value.
  EXPECT_EQ(grant.description, "");
  EXPECT_EQ(grant.subscription, (InboxSubscription{{"topic.message.created"}, ""}));

  // "id" is the only member a created grant needs. Comparing with a default record in which just
  // the id is set shows that nothing else was touched, including the token, which stays empty.
  auto bare = read_created_grant(R"({"id":"agtc_1"})");
  ASSERT_TRUE(bare.ok());
  CreatedGrant expected;
  expected.grant.grant.id = "agtc_1";
  EXPECT_EQ(*bare, expected);
}

TEST(ReadEnrollmentGrant, TableAsPageElement) {
  std::vector<ReadCase> cases;
  for (const ReadCase& c : kGrantMembers) {
    // The fragment becomes the only item of an otherwise valid page, so the outcome depends on
    // that grant alone.
    cases.push_back({R"({"items":[{)" + c.text + R"(}],"has_more":false})", c.ok});
  }
  // "has_more" is required, while "next_cursor" may be absent but not null. The page may be an
  // array, yet an item written as ["agtc_1"] is refused, and {} after a good item fails the page.
  const ReadCase more[] = {
      {R"({"items":[],"has_more":false})", true},
      {R"({"items":[]})", false},
      {R"({"items":[],"has_more":false,"next_cursor":null})", false},
      {R"({"items":[],"has_more":true,"next_cursor":"c"})", true},
      {R"({"items":[{"id":"agtc_1","token":"t"}],"has_more":false})", true},  // not declared here
      {R"({"items":[["agtc_1"]],"has_more":false})", false},
      {R"({"items":[null],"has_more":false})", false},
      {R"({"items":[{"id":"agtc_1"},{}],"has_more":false})", false},
      {R"([[{"id":"agtc_1"}],false])", true},
      {R"([[{"id":"agtc_1"}],false,"c"])", true},
      {R"([[]])", false},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  expect_read_cases(read_enrollment_grant_page, cases);

  // The table only proves that an undeclared token doesn't fail the page; here the members beside
  // it must also still be read.
  auto page = read_enrollment_grant_page(
      R"({"items":[{"id":"agtc_1","description":"d","token":"t"}],"has_more":false})");
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].description, "d");
  EXPECT_EQ(page->next_cursor, "");
}

TEST(ReadEnrollmentTopic, Table) {
  // All three members are required, so the two-element array fails just as an object without
  // "participant" does. The text "true" isn't taken for a boolean.
  const ReadCase cases[] = {
      {R"({"id":"topic_1","state":"open","participant":true})", true},
      {R"({"id":"topic_1","state":"open","participant":true,"title":"x"})", true},
      {R"({"id":"topic_1","state":"open","participant":"true"})", false},
      {R"({"id":"topic_1","participant":true})", false},
      {R"({"id":"topic_1","state":"open"})", false},
      {R"({"state":"open","participant":true})", false},
      {R"({"id":"topic_1","state":null,"participant":true})", false},
      {R"(["topic_1","open",false])", true},
      {R"(["topic_1","open"])", false},
  };
  expect_read_cases(read_enrollment_topic, cases);
  // Reads through the array form and compares the record, which ties each position to its member:
  // swapping "id" and "state" in the field list would fail here.
  auto topic = read_enrollment_topic(R"(["topic_1","closed",false])");
  ASSERT_TRUE(topic.ok());
  EXPECT_EQ(*topic, (EnrollmentTopic{"topic_1", "closed", false}));
}

TEST(ReadInboxSubscription, Table) {
  // An empty "types" list is accepted, but null or a number inside it isn't. The last case has one
  // element more than the record has fields, so it is refused although unknown named members are
  // tolerated.
  const ReadCase cases[] = {
      {R"({"types":[]})", true},        {R"({"types":["a","b"],"webhook_url":""})", true},
      {R"({"types":null})", false},     {R"({"types":[1]})", false},
      {R"({"webhook_url":""})", false}, {R"([["a"]])", true},
      {R"([["a"],"u",1])", false},
  };
  expect_read_cases(via_document(read_inbox_subscription), cases);
}

}  // namespace
}  // namespace brackwen::records
