// The connection test of the provider in force: one small chat request with
// the configured key and model, judged strictly, and its outcome stored as
// the provider's health.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <string>

#include "llm/endpoint.h"
#include "llm/model_state.h"
#include "llm/provider.h"
#include "local-ipc/base/result.h"
#include "local-ipc/net/http_client.h"

namespace brackwen::llm {

// Largest reply (and, for Anthropic, converted event stream) the test reads.
inline constexpr std::size_t kCheckReplyLimit = 16384;

// The chat request of the test, members in sorted order.
std::string connection_test_body(const std::string& model);

// Asks the provider once: kConnected, kRejected (a 4xx answer) or
// kUnavailable (anything else that goes wrong).
boost::asio::awaitable<Status> test_provider_connection(net::HttpClient& client,
                                                        const ProviderConnection& connection);

enum class CheckError { kSettingsChanged };

// The rest of the check after the state was read: without a connection the
// view as it is; otherwise the test on `executor` (its client built on
// `blocking`), then the stored outcome and the view read again with the
// outcome as its status, both on `blocking`. kSettingsChanged when the
// provider in force is no longer the one tested.
boost::asio::awaitable<Result<ModelStatus, CheckError>> finish_connection_check(
    std::filesystem::path config_dir, ProviderState state, boost::asio::any_io_executor executor,
    boost::asio::thread_pool& blocking);

}  // namespace brackwen::llm
