// The replies the Daemon reads while it enrolls an Agent: the created Agent
// connection (`CreatedGrant`), the Human's connections page by page
// (`EnrollmentGrantPage`) and the Topic to join (`EnrollmentTopic`). An
// `EnrollmentGrant` is a `Grant` with four more members in the same object, a
// `CreatedGrant` one with its token besides; neither has a positional form.
// All records are tolerant; the enrollment checks the values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local-ipc/base/result.h"
#include "local-ipc/json/json_reader.h"
#include "runtime/records/identity.h"

namespace brackwen::records {

struct GrantRuntime {
  std::string status;

  bool operator==(const GrantRuntime&) const = default;
};

struct InboxSubscription {
  std::vector<std::string> types;
  std::string webhook_url;

  bool operator==(const InboxSubscription&) const = default;
};

struct EnrollmentGrant {
  Grant grant;
  std::optional<GrantRuntime> runtime;
  std::string name;
  std::string description;
  std::optional<InboxSubscription> subscription;

  bool operator==(const EnrollmentGrant&) const = default;
};

struct CreatedGrant {
  std::optional<std::string> token;  // a credential: never into errors or diagnostics
  EnrollmentGrant grant;

  bool operator==(const CreatedGrant&) const = default;
};

struct EnrollmentGrantPage {
  std::vector<EnrollmentGrant> items;
  bool has_more = false;
  std::string next_cursor;

  bool operator==(const EnrollmentGrantPage&) const = default;
};

struct EnrollmentTopic {
  std::string id;
  std::string state;
  bool participant = false;

  bool operator==(const EnrollmentTopic&) const = default;
};

Result<CreatedGrant, Error> read_created_grant(std::string_view text);
Result<EnrollmentGrantPage, Error> read_enrollment_grant_page(std::string_view text);
// One object; an array is refused.
Result<EnrollmentGrant, Error> read_enrollment_grant(const json::Json& value);
Result<EnrollmentTopic, Error> read_enrollment_topic(std::string_view text);
Result<GrantRuntime, Error> read_grant_runtime(const json::Json& value);
Result<InboxSubscription, Error> read_inbox_subscription(const json::Json& value);

}  // namespace brackwen::records
