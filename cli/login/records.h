// The JSON records tolve reads from the Daemon's replies and from the update
// installer's output, with their writers. Readers skip members a record does
// not name; a missing required member or a member of the wrong JSON type
// fails the read, as "invalid_response" without detail; a caller with an
// error of its own (the installer's) answers that instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/output/cli_error.h"
#include "cli/transport/request_plan.h"
#include "local-ipc/base/result.h"

namespace brackwen::cli {

template <class T>
using RecordResult = Result<T, CliError>;

struct Actor {
  std::string type;
  std::string id;
  std::string topic_id;  // empty: no Topic
  std::vector<std::string> scopes;
};

RecordResult<Actor> actor_from_value(const Json& value);
// `type` and `id`; `topic_id` and `scopes` only when not empty.
Json serialize_actor(const Actor& actor);

// The actor a reply names must be well formed ("invalid_response") and of
// the credential's kind ("actor_mismatch"); its scopes then come sorted and
// without repeats.
Result<void, CliError> check_reply_actor(Actor& actor, const CliCredential& credential);
// The member `actor` of a reply body, read and checked.
Result<Actor, CliError> read_reply_actor(const Json& body, const CliCredential& credential);

struct SyncReport {
  Actor actor;
  std::uint64_t conversations = 0;
  std::uint64_t topics = 0;
  std::uint64_t messages_fetched = 0;
  std::uint64_t removed_threads = 0;
  std::chrono::sys_time<std::chrono::nanoseconds> synced_at{};
};

RecordResult<SyncReport> sync_report_from_value(const Json& value);
Json serialize_sync_report(const SyncReport& report);

struct ProviderInfo {
  std::string source;
  std::string format;
  std::string base_url;
  std::optional<std::string> model;
};

enum class ModelStatusKind : std::uint8_t {
  kMissing = 0,
  kModelMissing = 1,
  kInvalid = 2,
  kUnverified = 3,
  kConnected = 4,
  kRejected = 5,
  kUnavailable = 6,
};

std::optional<ModelStatusKind> parse_model_status_kind(std::string_view text);
std::string_view model_status_kind_name(ModelStatusKind kind);

struct ModelStatus {
  std::string env_file;
  std::optional<std::string> default_model;
  std::optional<ProviderInfo> manual;
  std::optional<ProviderInfo> provider;
  ModelStatusKind status = ModelStatusKind::kMissing;
};

RecordResult<ProviderInfo> provider_info_from_value(const Json& value);
Json serialize_provider_info(const ProviderInfo& info);
RecordResult<ModelStatus> model_status_from_value(const Json& value);
Json serialize_model_status(const ModelStatus& status);

// The update installer's result.
struct InstallerReport {
  std::string status;
  std::string previous_version;
  std::string version;
  std::string update_check;
  std::string skill_refresh;
};

RecordResult<InstallerReport> installer_report_from_value(const Json& value);

}  // namespace brackwen::cli
