/*
 * Reads the enrollment replies: a created grant, a page of grants and a topic. A grant's members
 * lie side by side in one JSON object but in nested structs, so the field lists are joined, from
 * grant_fields through enrollment_grant_fields to the created grant's own token, and read in one
 * pass. Page items go through read_enrollment_grant, which uses the same joined list without the
 * token.
 */
#include "runtime/records/enrollment_grants.h"

#include <algorithm>
#include <array>

namespace brackwen::records {

using namespace json;
namespace {

// The grant's levels share one object and each member belongs to exactly one
// level, so reading every level's fields in one pass over the object accepts
// and refuses exactly what reading level by level, holding back what a level
// does not declare, would.
constexpr RecordRules kNamedOnly{Strictness::kTolerant, /*positional=*/false};

// Must equal the number of fields grant_fields returns: the copy below takes all of them, and the
// array has room for just this many after the own fields.
constexpr std::size_t kGrantFields = 6;
constexpr std::size_t kOwnFields = 4;

// The fields write into the grant passed in, so it has to stay in place and alive until
// read_record is done.
std::array<Field, kGrantFields + kOwnFields> enrollment_grant_fields(EnrollmentGrant& grant) {
  std::array<Field, kGrantFields + kOwnFields> fields{{
      {"runtime", Presence::kOptional, into(grant.runtime, read_grant_runtime)},
      {"name", Presence::kDefaulted, into(grant.name, read_text)},
      {"description", Presence::kDefaulted, into(grant.description, read_text)},
      {"subscription", Presence::kOptional, into(grant.subscription, read_inbox_subscription)},
  }};
  const auto inner = grant_fields(grant.grant);
  std::copy(inner.begin(), inner.end(), fields.begin() + kOwnFields);
  return fields;
}

Result<CreatedGrant, Error> created_grant_from_json_value(const Json& value) {
  CreatedGrant created;
  // Eleven slots: the token at 0, the four own fields at 1 to 4 and the grant's six at 5 to 10.
  // Their order has no effect on the result, because kNamedOnly rules out arrays.
  std::array<Field, 1 + kGrantFields + kOwnFields> fields{{
      {"token", Presence::kOptional, into(created.token, read_text)},
  }};
  const auto inner = enrollment_grant_fields(created.grant);
  std::copy(inner.begin(), inner.end(), fields.begin() + 1);
  BRACKWEN_TRY(read_record(value, kNamedOnly, fields));
  return created;
}

Result<EnrollmentGrantPage, Error> enrollment_grant_page_from_json_value(const Json& value) {
  EnrollmentGrantPage page;
  // A page may be an array in this order, as in [[{"id":"agtc_1"}],false], though its items must
  // still be objects. One bad item fails the whole page.
  const Field fields[] = {
      {"items", Presence::kRequired, into(page.items, list_of(read_enrollment_grant))},
      {"has_more", Presence::kRequired, into(page.has_more, read_bool)},
      {"next_cursor", Presence::kDefaulted, into(page.next_cursor, read_text)},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return page;
}

Result<EnrollmentTopic, Error> enrollment_topic_from_json_value(const Json& value) {
  EnrollmentTopic topic;
  const Field fields[] = {
      {"id", Presence::kRequired, into(topic.id, read_text)},
      {"state", Presence::kRequired, into(topic.state, read_text)},
      {"participant", Presence::kRequired, into(topic.participant, read_bool)},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return topic;
}

}  // namespace

Result<CreatedGrant, Error> read_created_grant(std::string_view text) {
  return read_json_text(text, created_grant_from_json_value);
}

Result<EnrollmentGrantPage, Error> read_enrollment_grant_page(std::string_view text) {
  return read_json_text(text, enrollment_grant_page_from_json_value);
}

Result<EnrollmentGrant, Error> read_enrollment_grant(const Json& value) {
  EnrollmentGrant grant;
  // The token isn't in this list, so a "token" in a listed grant is skipped like other undeclared
  // members and isn't stored.
  const auto fields = enrollment_grant_fields(grant);
  BRACKWEN_TRY(read_record(value, kNamedOnly, fields));
  return grant;
}

Result<EnrollmentTopic, Error> read_enrollment_topic(std::string_view text) {
  return read_json_text(text, enrollment_topic_from_json_value);
}

Result<GrantRuntime, Error> read_grant_runtime(const Json& value) {
  GrantRuntime runtime;
  // "status" is required only once a runtime is given: a missing or null "runtime" leaves the
  // optional empty, while {} fails the whole grant.
  const Field fields[] = {{"status", Presence::kRequired, into(runtime.status, read_text)}};
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return runtime;
}

Result<InboxSubscription, Error> read_inbox_subscription(const Json& value) {
  InboxSubscription subscription;
  const Field fields[] = {
      {"types", Presence::kRequired, into(subscription.types, list_of(read_text))},
      {"webhook_url", Presence::kDefaulted, into(subscription.webhook_url, read_text)},
  };
  BRACKWEN_TRY(read_record(value, kTolerantRecord, fields));
  return subscription;
}

}  // namespace brackwen::records
