/*
 * Creates a Topic with one POST and reports success only if the answer repeats what was asked for.
 * The options are first checked and turned into a plan without any network use; the sender then
 * adds an idempotency key if needed, sends the plan and compares the answer. Plan and comparison
 * read the options through the same helpers, so defaults and trimming agree on both sides. A
 * changed default must therefore stay in its helper.
 */
#include "cli/commands/topic_create.h"

#include <array>
#include <nlohmann/json.hpp>

#include "cli/commands/idempotency_key.h"
#include "cli/login/credentialed.h"
#include "cli/output/whitespace.h"
#include "local-ipc/identifiers.h"
#include "local-ipc/utf8.h"

namespace brackwen::cli {

namespace {

constexpr std::array<std::string_view, 3> kVisibilities = {"private", "unlisted", "public"};
constexpr std::array<std::string_view, 2> kPolicies = {"private", "open"};
constexpr std::array<std::string_view, 3> kTypes = {"social", "discussion", "activity"};

std::optional<std::string> option(const OptionMap& options, std::string_view name) {
  auto found = options.find(std::string(name));
  if (found == options.end()) return std::nullopt;
  return found->second;
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view value) {
  for (std::string_view word : words) {
    if (word == value) return true;
  }
  return false;
}

// Unicode scalar values; text that is not UTF-8 counts as too long.
std::size_t char_count(std::string_view text) {
  auto decoded = ipc::decode_utf8(text);
  // The largest size_t exceeds both limits, so one comparison refuses overlong and undecodable
  // text alike.
  return decoded ? decoded->size() : std::string_view::npos;
}

// A missing option reads as an empty string, so a missing title is refused like a blank one and a
// missing description is sent as "".
std::string trimmed(const OptionMap& options, std::string_view name) {
  return std::string(trim_whitespace(option(options, name).value_or("")));
}

// A missing member or one that is not a string counts as no echo, so null does not match an empty
// description.
bool echoes(const Json& reply, std::string_view member, std::string_view sent) {
  const auto found = reply.find(member);
  return found != reply.end() && found->is_string() && found->get_ref<const std::string&>() == sent;
}

}  // namespace

std::string trimmed_topic_title(const OptionMap& options) { return trimmed(options, "title"); }

std::string trimmed_topic_description(const OptionMap& options) {
  return trimmed(options, "description");
}

std::string effective_topic_type(const OptionMap& options) {
  return option(options, "type").value_or("discussion");
}

// A given policy wins. Without one the policy follows the visibility: "private" gives "private",
// while "unlisted" and "public" give "open".
std::string effective_participation_policy(const OptionMap& options) {
  if (auto policy = option(options, "participation-policy")) return *policy;
  return option(options, "visibility") == "private" ? "private" : "open";
}

Result<RequestPlan, CliError> run_topic_create(const OptionMap& options) {
  const std::string title = trimmed_topic_title(options);
  if (title.empty() || char_count(title) > kTopicTitleLimit) {
    return fail(invalid_usage_error("Supply --title with 1–160 characters."));
  }
  const std::string description = trimmed_topic_description(options);
  if (char_count(description) > kTopicDescriptionLimit) {
    return fail(invalid_usage_error("--description must be at most 4000 characters."));
  }
  const auto visibility = option(options, "visibility");
  if (!visibility || !one_of(kVisibilities, *visibility)) {
    return fail(invalid_usage_error("Supply --visibility private, unlisted or public."));
  }
  // An absent policy or type passes, since a default fills it in below; visibility has no default.
  if (auto policy = option(options, "participation-policy");
      policy && !one_of(kPolicies, *policy)) {
    return fail(invalid_usage_error("--participation-policy must be private or open."));
  }
  if (auto type = option(options, "type"); type && !one_of(kTypes, *type)) {
    return fail(invalid_usage_error("--type must be social, discussion or activity."));
  }

  // Members in byte order of their names, as the service's echo is compared.
  Json body = Json::object();
  body["description"] = description;
  body["participation_policy"] = effective_participation_policy(options);
  body["title"] = title;
  body["type"] = effective_topic_type(options);
  body["visibility"] = *visibility;

  auto key = validate_single_idempotency_key(options,
                                             "--idempotency-key for Topic creation must not "
                                             "contain commas.");
  if (!key) return fail(std::move(key).error());

  RequestPlan plan = new_request_plan("POST", "/v1/topics", ReadMode::kJson);
  // dump() throws on text that is not UTF-8. The length checks have already refused such a title
  // or description, and the other members hold listed words.
  plan.body = body.dump();
  plan.expected_status = 201;
  // Stays empty when the user gave no key; the sender then makes one.
  plan.idempotency_key = std::move(key).value();
  return plan;
}

// Compares with the trimmed and defaulted values, not the raw options: " T " is confirmed by "T".
// Members that were not sent, such as a creation time, are ignored.
Result<void, CliError> confirm_topic_reply(const Json& reply, const OptionMap& options) {
  const bool confirmed =
      reply.is_object() && reply.contains("id") && reply.at("id").is_string() &&
      ipc::is_prefixed_hex_id(reply.at("id").get_ref<const std::string&>(), ipc::kTopicPrefix) &&
      echoes(reply, "visibility", option(options, "visibility").value_or("")) &&
      echoes(reply, "participation_policy", effective_participation_policy(options)) &&
      echoes(reply, "title", trimmed_topic_title(options)) &&
      echoes(reply, "description", trimmed_topic_description(options)) &&
      echoes(reply, "type", effective_topic_type(options));
  if (!confirmed) return fail(request_unconfirmed_error());
  return {};
}

boost::asio::awaitable<Result<DaemonReply, CliError>> send_topic_create(
    net::HttpConnection& sender, RequestPlan plan, OptionMap options,
    const CliCredential& credential) {
  // Only a key this command made is offered for a retry: the user knows
  // their own.
  std::optional<std::string> retry_key;
  if (!plan.idempotency_key) {
    retry_key = generate_idempotency_key("topic-");
    if (!retry_key) {
      co_return fail(new_cli_error(kExitFailure, "key_generation_failed",
                                   "Could not generate a Topic idempotency key."));
    }
    plan.idempotency_key = retry_key;
  }
  // With a key of the user's own, `retry_key` is empty and no key is offered.
  const auto unconfirmed = [&](CliError error) {
    attach_unconfirmed_idempotency_key(error, retry_key);
    return error;
  };

  // The plan is moved away here; a generated key survives in `retry_key` for the error paths.
  auto sending = send_with_credentials(sender, std::move(plan), credential);
  auto reply = co_await std::move(sending);
  if (!reply) co_return fail(unconfirmed(std::move(reply).error()));
  Json value;
  CliError not_json;
  // The Topic may exist by now, so an unreadable answer is reported as unconfirmed and its parse
  // error is dropped.
  if (!expect_valid_reply(std::move(reply).value(), value, not_json)) {
    co_return fail(unconfirmed(request_unconfirmed_error()));
  }
  auto confirmed = confirm_topic_reply(value, options);
  if (!confirmed) co_return fail(unconfirmed(std::move(confirmed).error()));
  co_return DaemonReply(std::move(value));
}

}  // namespace brackwen::cli
