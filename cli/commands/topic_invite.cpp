/*
 * Builds and sends a request that invites someone to a Topic. The options are checked first and
 * become a plan: a named recipient leads to the "/passes" path, while an Agent link has no
 * recipient and leads to "/agent-invitations". The sender then checks the credential, adds an
 * idempotency key if the plan has none, posts, and hands the answer to the finishing step. Errors
 * from the post onward go through one mapping together with the generated key.
 */
#include "cli/commands/topic_invite.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <charconv>
#include <nlohmann/json.hpp>

#include "build_config.h"
#include "cli/commands/idempotency_key.h"
#include "cli/commands/invite_reply.h"
#include "cli/commands/validators.h"
#include "cli/login/credentialed.h"
#include "cli/output/whitespace.h"
#include "local-ipc/dirs.h"
#include "local-ipc/identifiers.h"
#include "local-ipc/utf8.h"

namespace brackwen::cli {

namespace {

constexpr std::string_view kAgentLink = "agent-link";
constexpr std::string_view kRecipientOptions[] = {"user-id", "email", "agent-id", "guest-name"};

std::optional<std::string> invite_option(const OptionMap& options, std::string_view name) {
  auto found = options.find(std::string(name));
  if (found == options.end()) return std::nullopt;
  return found->second;
}

// Whether exactly the recipient option `name` is given, and no other.
bool only_recipient(const OptionMap& options, std::string_view name) {
  for (std::string_view other : kRecipientOptions) {
    // Each option must be present exactly when it is the wanted one: with `name` "email", a
    // "user-id" beside it is refused, and so is a missing "email".
    if (options.contains(std::string(other)) != (other == name)) return false;
  }
  return true;
}

bool no_recipient(const OptionMap& options) {
  for (std::string_view other : kRecipientOptions) {
    if (options.contains(std::string(other))) return false;
  }
  return true;
}

CliError hours_error() {
  return invalid_usage_error("--expires-in-hours must be 1–168, or 0 for a guest only.");
}

CliError agent_link_config_error() {
  return new_cli_error(kExitUsage, "invalid_config",
                       "--kind agent-link requires the default TOLVE API with a known Web origin.");
}

bool is_forbidden_email_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  // Space, control characters and DEL. Bytes from 0x80 up are accepted, so letters outside ASCII
  // pass; the cast keeps them from comparing as negative numbers.
  if (u <= 0x20 || u == 0x7f) return true;
  return std::string_view("\"(),:;<>@[\\]").find(c) != std::string_view::npos;
}

// Non-empty pieces between dots, none holding a forbidden character.
bool dotted_pieces_valid(std::string_view text) {
  // "a..b" gives "a" and then an empty piece, which is refused; a dot at either end fails the same
  // way, and so does empty text.
  while (true) {
    const auto dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    if (piece.empty()) return false;
    for (char c : piece) {
      if (is_forbidden_email_char(c)) return false;
    }
    if (dot == std::string_view::npos) return true;
    text.remove_prefix(dot + 1);
  }
}

bool is_address_literal(std::string_view domain) {
  if (domain.size() < 2 || domain.front() != '[' || domain.back() != ']') return false;
  const std::string_view inner = domain.substr(1, domain.size() - 2);
  return boost::urls::parse_ipv4_address(inner).has_value() ||
         boost::urls::parse_ipv6_address(inner).has_value();
}

std::size_t invite_char_count(std::string_view text) {
  auto decoded = ipc::decode_utf8(text);
  return decoded ? decoded->size() : std::string_view::npos;
}

std::optional<InviteRecipient> guest_recipient(std::string_view name) {
  const std::string_view trimmed = trim_whitespace(name);
  const std::size_t count = invite_char_count(trimmed);
  // Text that does not decode has the largest count and is refused as too long. The length 3 is
  // spelled out because the literal begins with a NUL, which would otherwise end it at once.
  if (count == 0 || count > kGuestNameLimit ||
      trimmed.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  return InviteRecipient{"guest_name", std::string(trimmed)};
}

}  // namespace

Result<std::uint8_t, CliError> parse_expires_in_hours(const OptionMap& options) {
  const auto text = invite_option(options, "expires-in-hours");
  if (!text) return kDefaultInviteHours;
  // Only this one spelling of zero, and only for a guest, means "never".
  if (*text == "0") {
    if (invite_option(options, "kind") == "guest") return std::uint8_t{0};
    return fail(hours_error());
  }
  std::uint8_t hours = 0;
  const char* end = text->data() + text->size();
  // The digit test refuses signs and blanks. A number too large for the byte, such as 300, makes
  // from_chars fail, and 169 fits but exceeds the limit; "00" reads as 0 and is refused even for a
  // guest.
  const bool digits = !text->empty() && text->find_first_not_of("0123456789") == std::string::npos;
  const auto parsed = std::from_chars(text->data(), end, hours);
  if (!digits || parsed.ec != std::errc() || parsed.ptr != end || hours < 1 ||
      hours > kMaxInviteHours) {
    return fail(hours_error());
  }
  return hours;
}

// An empty optional inside a good result means an Agent link, which has no recipient; a refused
// option is an error. The member name travels with the value, so the caller writes it without
// another switch.
Result<std::optional<InviteRecipient>, CliError> parse_invite_kind(const OptionMap& options) {
  using Found = std::optional<InviteRecipient>;
  const std::string kind = invite_option(options, "kind").value_or("");
  if (kind == "human" || kind == "agent_owner") {
    // A malformed user ID falls through and ends in the general message below; a malformed email
    // gets its own.
    if (only_recipient(options, "user-id") && is_canonical_user_id(options.at("user-id"))) {
      return Found(InviteRecipient{"recipient_user_id", options.at("user-id")});
    }
    if (only_recipient(options, "email")) {
      auto email = normalize_invite_email(options.at("email"));
      if (!email) return fail(std::move(email).error());
      return Found(InviteRecipient{"recipient_email", std::move(email).value()});
    }
    return fail(invalid_usage_error("Supply exactly one of --user-id or --email."));
  }
  if (kind == "agent") {
    // `only_recipient` comes first because at() throws for a missing option.
    if (only_recipient(options, "agent-id") &&
        ipc::is_prefixed_hex_id(options.at("agent-id"), ipc::kAgentConnectionPrefix)) {
      return Found(InviteRecipient{"recipient_agent_id", options.at("agent-id")});
    }
    return fail(
        invalid_usage_error("Supply only --agent-id with a canonical Agent connection ID."));
  }
  if (kind == "guest") {
    if (!only_recipient(options, "guest-name")) {
      return fail(invalid_usage_error("Supply only --guest-name for a guest."));
    }
    if (auto guest = guest_recipient(options.at("guest-name"))) return Found(std::move(guest));
    return fail(invalid_usage_error("Supply a single-line --guest-name with 1–80 characters."));
  }
  if (kind == kAgentLink) {
    if (no_recipient(options)) return Found();
    return fail(invalid_usage_error("--kind agent-link does not take a recipient."));
  }
  return fail(invalid_usage_error("Supply --kind human, guest, agent, agent_owner or agent-link."));
}

Result<std::string, CliError> normalize_invite_email(std::string_view text) {
  const auto refused = [] {
    return fail(invalid_usage_error("Supply one bare email address with --email."));
  };
  // The byte limit is applied after lowering, which can change the length in UTF-8.
  auto lowered = ipc::utf8_lower_full(trim_whitespace(text));
  if (!lowered || lowered->size() > kInviteEmailLimit) return refused();
  // Splits at the first "@". A second one stays in the domain, where it is a forbidden character,
  // so "a@b@c" is refused.
  const auto at = lowered->find('@');
  if (at == std::string::npos) return refused();
  const std::string_view local = std::string_view(*lowered).substr(0, at);
  const std::string_view domain = std::string_view(*lowered).substr(at + 1);
  if (!dotted_pieces_valid(local)) return refused();
  // Brackets and colons are forbidden in dotted names, so an address literal needs its own test.
  if (!dotted_pieces_valid(domain) && !is_address_literal(domain)) return refused();
  return std::move(*lowered);
}

// The origins are compared as plain text, so another spelling of the same origin is refused.
Result<void, CliError> require_default_api_for_agent_link(std::string_view api_origin) {
  if (api_origin != build::kDefaultApiOrigin) return fail(agent_link_config_error());
  return {};
}

Result<RequestPlan, CliError> run_topic_invite_create(std::string_view topic_id,
                                                      const OptionMap& options) {
  // Read first, reported only if an Agent invitation link needs it.
  const std::optional<std::string> api_origin = ipc::configured_api_origin();
  if (!ipc::is_prefixed_hex_id(topic_id, ipc::kTopicPrefix)) {
    return fail(invalid_usage_error("Supply a canonical Topic ID (topic_...)."));
  }
  auto hours = parse_expires_in_hours(options);
  if (!hours) return fail(std::move(hours).error());
  auto recipient = parse_invite_kind(options);
  if (!recipient) return fail(std::move(recipient).error());
  // Just the link depends on the configured origin; other kinds go on even when none could be
  // read.
  if (!*recipient) {
    if (!api_origin) return fail(agent_link_config_error());
    auto checked = require_default_api_for_agent_link(*api_origin);
    if (!checked) return fail(std::move(checked).error());
  }

  // A sorted map: members in byte order of their names.
  nlohmann::json body = nlohmann::json::object();
  // Sent for links as well; 0 can get this far for a guest only.
  body["expires_in_hours"] = *hours;
  std::string path = "/v1/topics/" + std::string(topic_id);
  if (const auto& pass = *recipient) {
    body["purpose"] = options.at("kind");
    body[pass->member] = pass->value;
    path += "/passes";
  } else {
    path += "/agent-invitations";
  }

  auto key = validate_single_idempotency_key(options, "--idempotency-key must not contain commas.");
  if (!key) return fail(std::move(key).error());

  RequestPlan plan = new_request_plan("POST", path, ReadMode::kJson);
  plan.body = body.dump();
  plan.expected_status = 201;
  plan.idempotency_key = std::move(key).value();
  return plan;
}

// `topic_id` and `options` are taken by value because they are read again after the wait, when the
// caller's own may be gone; `sender` and `credential` are references and must outlive the
// coroutine.
boost::asio::awaitable<Result<DaemonReply, CliError>> send_topic_invite(
    net::HttpConnection& sender, RequestPlan plan, std::string topic_id, OptionMap options,
    const CliCredential& credential) {
  // The link is issued to the Topic's owner: only the saved Human session
  // may ask for it.
  if (!credential.token || credential.expected_actor != "human") {
    co_return fail(actor_mismatch_error());
  }
  // The plan was checked against the configured origin, but the answer is finished with the
  // credential's, so that one is checked too before anything is sent.
  if (invite_option(options, "kind") == kAgentLink) {
    auto checked = require_default_api_for_agent_link(credential.api_origin);
    if (!checked) co_return fail(std::move(checked).error());
  }
  std::optional<std::string> retry_key;
  if (!plan.idempotency_key) {
    retry_key = generate_idempotency_key("invite-");
    if (!retry_key) {
      co_return fail(new_cli_error(kExitFailure, "key_generation_failed",
                                   "Could not generate an invitation idempotency key."));
    }
    plan.idempotency_key = retry_key;
  }

  auto sending = send_with_credentials(sender, std::move(plan), credential);
  auto reply = co_await std::move(sending);
  if (!reply) co_return fail(map_invite_error(std::move(reply).error(), retry_key));
  Json value;
  CliError invalid;
  // The invitation may already exist at this point, so a generated key goes along with this error
  // too.
  if (!expect_valid_reply(std::move(reply).value(), value, invalid)) {
    co_return fail(map_invite_error(std::move(invalid), retry_key));
  }
  auto finished = finish_topic_invite(value, credential.api_origin, topic_id, options);
  if (!finished) co_return fail(map_invite_error(std::move(finished).error(), retry_key));
  co_return DaemonReply(std::move(finished).value());
}

}  // namespace brackwen::cli
