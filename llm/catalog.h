// The provider's complete model list, fetched page by page for a provider
// block and checked entry by entry; nothing of it is kept.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.h"
#include "local-ipc/base/result.h"
#include "local-ipc/net/http_client.h"

namespace brackwen::llm {

inline constexpr std::size_t kCatalogMaxRequests = 50;
inline constexpr std::size_t kCatalogMaxEntries = 5000;
inline constexpr std::size_t kCatalogPageBytes = 1048576;
inline constexpr std::size_t kCatalogTotalBytes = 4194304;
inline constexpr std::size_t kCatalogMaxNameBytes = 256;
// From the start of a fetch to its last page.
inline constexpr std::chrono::milliseconds kCatalogDeadline = std::chrono::seconds(20);

struct CatalogEntry {
  std::string id;
  std::optional<std::string> display_name;
};

struct CatalogPage {
  std::vector<CatalogEntry> data;
  std::optional<bool> has_more;
  std::optional<std::string> last_id;
};

struct CatalogModel {
  std::string id;
  std::string name;

  bool operator==(const CatalogModel&) const = default;
};

enum class CatalogError {
  kKeyRequired,
  kInvalidConnection,
  kRejected,
  kUnsupported,
  kMalformed,
  kLimit,
  kTimeout,
  kUnavailable,
};

struct CatalogErrorInfo {
  std::string_view code;
  int status;
};

// The local error code and HTTP status of each kind.
CatalogErrorInfo catalog_error_info(CatalogError error);

// One page: an object (or the array [data, has_more, last_id]); members not
// listed are skipped.
Result<CatalogPage, Error> read_catalog_page(std::string_view bytes);

// Every model of the provider in its order, repeated ids dropped; any fault
// fails the whole fetch (kRejected, kUnsupported, kMalformed, kLimit or
// kUnavailable). Dropping the operation abandons the fetch.
boost::asio::awaitable<Result<std::vector<CatalogModel>, CatalogError>> fetch_model_catalog(
    net::HttpClient& client, std::string models_url, Credentials credentials);

// The same, dropped with kTimeout when `deadline` passes first.
boost::asio::awaitable<Result<std::vector<CatalogModel>, CatalogError>> fetch_model_catalog_within(
    net::HttpClient& client, std::string models_url, Credentials credentials,
    std::chrono::milliseconds deadline);

}  // namespace brackwen::llm
