// What a profile may read: its credential grant checked against the
// principal, the scope test, the per-kind read test and the visibility of a
// cached Topic. The same rules decide what the sync fetches and keeps.
#pragma once

#include <optional>
#include <string_view>

#include "runtime/auth/principal.h"
#include "runtime/projection/catalog_kinds.h"
#include "runtime/records/identity.h"
#include "runtime/records/pages.h"

namespace brackwen::projection {

// A profile's rights are its credential grant, the remote service's own
// record of the principal; cached items are read as the remote service's
// list entries.
using records::Actor;
using records::Metadata;

inline constexpr std::string_view kScopeTopicRead = "topic.read";
inline constexpr std::string_view kScopeTopicSearch = "topic.search";
inline constexpr std::string_view kScopeConversationRead = "conversation.read";
inline constexpr std::string_view kScopeMessageSend = "message.send";
inline constexpr std::string_view kScopeEventRead = "event.read";
inline constexpr std::string_view kScopeEventAck = "event.ack";

// The grant normalised into the profile's read rights (an empty `topic_id`
// dropped, scopes sorted without repeats and dropped when none is left), or
// nothing when it does not belong to the principal: its type must be the
// principal's kind word, its id a "usr_" (Human) or "agtc_" (Agent)
// identifier, and a Topic binding is for Agents only.
std::optional<Actor> principal_id_prefix_ok(Actor grant, const auth::Principal& principal);

// A Human holds every scope.
bool principal_has_scope(const Actor& rights, std::string_view scope);

bool principal_can_read_kind(const Actor& rights, CatalogKind kind);

// Only Topics can be hidden: one is visible while the principal takes part
// in it (`participant` true, state empty or "active").
bool catalog_item_visible(const Metadata& item, CatalogKind kind);

}  // namespace brackwen::projection
