// The words of the local API that the Daemon serves on its socket and that
// tolve and the worker speak: its paths, the "x-brackwen-" header names and
// its size limits. The remote service's API uses the same header names,
// which the Daemon passes on and checks, so they are spelled here for both.
// Nothing else spells them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace brackwen::ipc {

// ---- Paths of the Daemon's own routes ----
inline constexpr std::string_view kLocalApiPrefix = "/local/v1/";
inline constexpr std::string_view kInfoPath = "/local/v1/info";
inline constexpr std::string_view kRuntimePath = "/local/v1/runtime";
inline constexpr std::string_view kBindingsPath = "/local/v1/bindings";
inline constexpr std::string_view kModelPath = "/local/v1/model";
inline constexpr std::string_view kModelCheckPath = "/local/v1/model/check";
inline constexpr std::string_view kModelCatalogPath = "/local/v1/model/catalog";
inline constexpr std::string_view kAgentsPath = "/local/v1/agents";
// Followed by an Agent connection identifier, or "inspector".
inline constexpr std::string_view kAgentsPrefix = "/local/v1/agents/";
inline constexpr std::string_view kAgentsInspectorPath = "/local/v1/agents/inspector";
// Followed by one of the action words below.
inline constexpr std::string_view kManagedAgentsPrefix = "/local/v1/managed-agents/";
inline constexpr std::string_view kManagedPausePath = "/local/v1/managed-agents/pause";
inline constexpr std::string_view kManagedCreatePath = "/local/v1/managed-agents/create";
inline constexpr std::string_view kManagedResumePath = "/local/v1/managed-agents/resume";
inline constexpr std::string_view kManagedAccessPath = "/local/v1/managed-agents/access";
inline constexpr std::string_view kManagedMigratePath = "/local/v1/managed-agents/migrate";
inline constexpr std::array<std::string_view, 5> kManagedActionPaths = {
    kManagedPausePath, kManagedCreatePath, kManagedResumePath, kManagedAccessPath,
    kManagedMigratePath};
inline constexpr std::string_view kWakePath = "/local/v1/wake";
inline constexpr std::string_view kSyncPath = "/local/v1/sync";
inline constexpr std::string_view kUnreadPath = "/local/v1/unread";

// ---- Paths the Daemon passes on to the remote service ----
// Every path under it; a cached read answers some of them from the cache.
inline constexpr std::string_view kRemoteApiPrefix = "/v1/";
inline constexpr std::string_view kReadinessPath = "/health/ready";

// ---- Header names (lower case, as the Daemon compares them) ----
// The API origin a request is for.
inline constexpr std::string_view kApiBaseHeader = "x-brackwen-api-base";
// The kind of actor the client expects its credential to be.
inline constexpr std::string_view kExpectActorHeader = "x-brackwen-expect-actor";
// The kind of actor an answer was given for ("anonymous" without one).
inline constexpr std::string_view kActorHeader = "x-brackwen-actor";
inline constexpr std::string_view kErrorCodeHeader = "x-brackwen-error-code";
// Asks for an answer from the Daemon's cache, with the value below.
inline constexpr std::string_view kLocalReadHeader = "x-brackwen-local-read";
inline constexpr std::string_view kLocalReadSnapshot = "snapshot";
// On every answer of the Daemon, with the value below.
inline constexpr std::string_view kDaemonProtocolHeader = "x-brackwen-daemon-protocol";
inline constexpr std::string_view kDaemonProtocol = "1";
// Sent by the worker to the remote service.
inline constexpr std::string_view kGrantStartHeader = "x-brackwen-grant-start";
inline constexpr std::string_view kRuntimeFeaturesHeader = "x-brackwen-runtime-features";

// ---- Limits ----
// The largest request body the Daemon reads, and so the largest it passes
// on to the remote service: ten to the eighth bytes exactly.
inline constexpr std::uint64_t kRequestBodyLimit = 100'000'000;

}  // namespace brackwen::ipc
