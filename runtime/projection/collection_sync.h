// The catalog step of a pass, one kind at a time: the change feed from a
// stored cursor for a Human's Topics, conversations and friends (a full
// listing when there is no usable cursor), a full listing for everything
// else, and the Topic of an Agent bound to one. Each returns how many cached
// Topics and conversations its writes removed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "local-ipc/base/result.h"
#include "runtime/projection/catalog_kinds.h"
#include "runtime/projection/catalog_write.h"
#include "runtime/projection/remote_fetch.h"
#include "runtime/projection/store_error.h"
#include "runtime/records/pages.h"

namespace brackwen::projection {

// Items asked for and accepted per page of a listing or the change feed.
inline constexpr std::size_t kCatalogPageLimit = 100;

// The checks of one change page answering `sent` (empty: no cursor sent).
Result<void, StoreError> check_changes_page(const records::ChangesPage& page,
                                            std::string_view sent);
// The checks of one listing page; a `next_cursor` it announces joins
// `seen_cursors`. Its visible items join `listing` (a later item with the
// same id replaces an earlier one).
Result<void, StoreError> add_directory_page(CatalogKind kind, const records::DirectoryPage& page,
                                            std::set<std::string>& seen_cursors,
                                            std::map<std::string, CatalogRecord>& listing);

boost::asio::awaitable<Result<records::ChangesPage, StoreError>> fetch_changes_page(
    SyncContext context, CatalogKind kind, std::string cursor);
// Every visible item of the kind, over as many pages as the service announces.
boost::asio::awaitable<Result<std::map<std::string, CatalogRecord>, StoreError>> fetch_list_page(
    SyncContext context, CatalogKind kind);

boost::asio::awaitable<Result<std::uint64_t, StoreError>> sync_collection_kind(SyncScope scope,
                                                                               CatalogKind kind);
// The Topics of an Agent that may not list them and is bound to none, from
// the checkpoints of its recent threads.
boost::asio::awaitable<Result<std::uint64_t, StoreError>> sync_topics_from_checkpoints(
    SyncScope scope);

}  // namespace brackwen::projection
