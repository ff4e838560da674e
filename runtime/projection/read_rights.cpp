/*
 * Turns a credential grant into normalised read rights and answers from them what a profile may
 * read. principal_id_prefix_ok comes first: the later tests trust the type word it checked and
 * take a present `topic_id` as a real binding.
 */
#include "runtime/projection/read_rights.h"

#include <algorithm>

#include "runtime/auth/principal.h"
#include "runtime/records/identifiers.h"

namespace brackwen::projection {

namespace {

constexpr std::string_view kHuman = "human";

bool is_human(const Actor& rights) { return rights.type == kHuman; }

}  // namespace

std::optional<Actor> principal_id_prefix_ok(Actor grant, const auth::Principal& principal) {
  const bool human_principal = auth::is_human(principal);
  const std::string_view prefix =
      human_principal ? records::kUserPrefix : records::kAgentConnectionPrefix;
  // Done before the binding is tested, so a Human grant with an empty topic passes as unbound.
  if (grant.topic_id && grant.topic_id->empty()) grant.topic_id.reset();
  if (grant.type != auth::kind_name(principal)) return std::nullopt;
  if (!records::is_prefixed_hex_id(grant.id, prefix)) return std::nullopt;
  if (grant.topic_id) {
    if (grant.type == kHuman) return std::nullopt;
    if (!records::is_prefixed_hex_id(*grant.topic_id, records::kTopicPrefix)) return std::nullopt;
  }
  if (grant.scopes) {
    auto& scopes = *grant.scopes;
    // std::unique drops just adjacent repeats, so the sort has to come first.
    std::sort(scopes.begin(), scopes.end());
    scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
    if (scopes.empty()) grant.scopes.reset();
  }
  return grant;
}

bool principal_has_scope(const Actor& rights, std::string_view scope) {
  if (is_human(rights)) return true;
  if (!rights.scopes) return false;
  return std::find(rights.scopes->begin(), rights.scopes->end(), scope) != rights.scopes->end();
}

bool principal_can_read_kind(const Actor& rights, CatalogKind kind) {
  switch (kind) {
    case CatalogKind::kFriends:
    case CatalogKind::kGrants:
      return is_human(rights);
    case CatalogKind::kTopics:
      // A bound Agent is refused even when it holds topic.search.
      if (rights.topic_id) return false;
      return is_human(rights) || principal_has_scope(rights, kScopeTopicSearch);
    case CatalogKind::kConversations:
      if (is_human(rights)) return true;
      if (!principal_has_scope(rights, kScopeConversationRead)) return false;
      // Unbound, conversation.read is enough; a bound Agent also needs the three scopes below, and
      // lacking one of them refuses the kind.
      if (!rights.topic_id) return true;
      return principal_has_scope(rights, kScopeMessageSend) &&
             principal_has_scope(rights, kScopeEventRead) &&
             principal_has_scope(rights, kScopeEventAck);
  }
  return false;
}

bool catalog_item_visible(const Metadata& item, CatalogKind kind) {
  if (kind != CatalogKind::kTopics) return true;
  // The state is compared by exact case: "Active" hides the Topic.
  return item.participant &&
         (item.participation_state.empty() || item.participation_state == "active");
}

}  // namespace brackwen::projection
