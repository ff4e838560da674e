/*
 * Turns the error codes of the store and of Agent management into HTTP statuses, through two
 * constexpr overloads of status_of that each hold one switch. At run time the two public functions
 * reduce their argument to a code and look it up; no state is kept. During compilation the
 * static_asserts run the same overloads over both code name tables and compare the two mappings,
 * so a gap or a disagreement stops the build.
 */
#include "runtime/daemon/error_status.h"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "runtime/agents/agents_error.h"

namespace brackwen::daemon {

namespace {

// A switch below that misses a code is an error in every build, so that no
// code can leave with a status nobody chose for it.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"

constexpr std::uint16_t status_of(projection::StoreCode code) {
  using C = projection::StoreCode;
  // There is no default label on purpose of the check above: with one, -Wswitch would accept a
  // missing enumerator in silence.
  switch (code) {
    case C::kInvalidCursor:
    case C::kInvalidRoom:
      return 400;
    case C::kUnauthorized:
      return 401;
    case C::kInsufficientScope:
      return 403;
    case C::kCacheMiss:
      return 404;
    case C::kMobileSyncExpired:
      return 410;
    case C::kCacheError:
      return 500;
    case C::kInvalidResponse:
    case C::kNetworkError:
      return 502;
  }
  // Only a value outside the enumeration gets here: never a constant, and
  // never an answer.
  std::abort();
}

// Holds the store's codes as well, such as kCacheMiss with 404 and kNetworkError with 502. Their
// statuses repeat those of the overload above and must change together with them.
constexpr std::uint16_t status_of(agents::AgentsErrorCode code) {
  using C = agents::AgentsErrorCode;
  switch (code) {
    case C::kAgentBaselineInvalid:
    case C::kAgentBaselineNoCommit:
    case C::kAgentHarnessUnsupported:
    case C::kAgentManagementRejected:
    case C::kAgentRepoNotPrimary:
    case C::kAgentRepoUnsupported:
    case C::kAgentWorkspaceInvalid:
    case C::kInvalidAgentAdoption:
    case C::kInvalidAgentDescription:
    case C::kInvalidAgentHarness:
    case C::kInvalidAgentName:
    case C::kInvalidAgentSettings:
    case C::kInvalidCodexEnvFile:
    case C::kInvalidCursor:
    case C::kInvalidJcodeEnvFile:
    case C::kInvalidRoom:
    case C::kInvalidTopicId:
    case C::kJcodeModelSettingsRequired:
    case C::kWorkspaceFullUnsupported:
    case C::kWorkspaceReadUnsupported:
      return 400;
    case C::kUnauthorized:
      return 401;
    case C::kActorMismatch:
    case C::kAgentAuthorizationDenied:
    case C::kAgentGrantExpired:
    case C::kAgentGrantMismatch:
    case C::kAgentGrantRevoked:
    case C::kAgentNotMentionable:
    case C::kInsufficientScope:
    case C::kTopicMembershipRequired:
    case C::kTopicNotOpenForAgent:
      return 403;
    case C::kAgentNotManaged:
    case C::kCacheMiss:
    case C::kConnectionNotFound:
    case C::kNotFound:
      return 404;
    case C::kAgentAccessMismatch:
    case C::kAgentBaselineMismatch:
    case C::kAgentConnectionLimit:
    case C::kAgentCreationConflict:
    case C::kAgentCredentialUnavailable:
    case C::kAgentDescriptionMismatch:
    case C::kAgentHarnessMismatch:
    case C::kAgentIdConflict:
    case C::kAgentLimitReached:
    case C::kAgentNameMismatch:
    case C::kAgentNotRevoked:
    case C::kAgentProjectMismatch:
    case C::kAgentRuntimeLocationUnsafe:
    case C::kAgentTopicMismatch:
    case C::kAgentWorkspaceConflict:
    case C::kAgentWorktreeUnavailable:
    case C::kIdempotencyConflict:
    case C::kRuntimeAlreadyOnline:
    case C::kRuntimeDeviceConflict:
    case C::kSessionChanged:
    case C::kSettingsChanged:
    case C::kSubscriptionConflict:
      return 409;
    case C::kMobileSyncExpired:
      return 410;
    case C::kAgentRemovalIncomplete:
    case C::kAgentRevocationIncomplete:
    case C::kAgentSettingsUnavailable:
    case C::kAgentSettingsUnconfirmed:
    case C::kCacheError:
      return 500;
    // The ending of a name does not settle its status: kAgentManagementUnconfirmed leaves with 502
    // but kAgentSettingsUnconfirmed with 500, and kRuntimeUnavailable with 503 but
    // kAgentWorktreeUnavailable with 409.
    case C::kAgentManagementUnconfirmed:
    case C::kInvalidResponse:
    case C::kNetworkError:
      return 502;
    case C::kDeviceIdStorageError:
    case C::kRuntimeUnavailable:
      return 503;
  }
  std::abort();
}

#pragma GCC diagnostic pop

// Each code of the tables has its status: a code that falls out of its
// switch stops the constant evaluation here.
template <class Code, std::size_t N>
constexpr bool every_code_has_a_status(const std::array<std::string_view, N>&) {
  // The index is cast straight to a code, so this covers the values 0 to N-1 and no others. The
  // status is dropped because reaching a return is the whole test: std::abort is not constexpr, so
  // a call to it cannot be part of a constant expression.
  for (std::size_t i = 0; i < N; ++i) (void)status_of(static_cast<Code>(i));
  return true;
}
static_assert(every_code_has_a_status<projection::StoreCode>(projection::kStoreCodeNames));
static_assert(every_code_has_a_status<agents::AgentsErrorCode>(agents::kAgentsErrorCodeNames));

// Translates each store code with agents_code_of and compares both statuses. Changing a status in
// the store's switch alone therefore fails the build until the matching Agent management code
// follows.
static_assert(
    [] {
      for (std::size_t i = 0; i < projection::kStoreCodeNames.size(); ++i) {
        const auto code = static_cast<projection::StoreCode>(i);
        if (status_of(code) != status_of(agents::agents_code_of(code))) return false;
      }
      return true;
    }(),
    "a store code that Agent management passes on leaves with the same status either way");

}  // namespace

std::uint16_t store_error_status(const projection::StoreError& error) {
  return status_of(projection::store_code_of(error));
}

// The code must be a real enumerator: a number cast from elsewhere would end the process in
// std::abort, not yield a fallback status.
std::uint16_t agents_error_status(agents::AgentsErrorCode code) { return status_of(code); }

}  // namespace brackwen::daemon
