/*
 * Decides whether command-line values may be used, and gives back the accepted text unchanged or a
 * usage error. The option checks find their own entry in the map, compute one verdict and copy the
 * value out only after it passes. The body reader works in stages, from opening and measuring to
 * reading and parsing, and all its refusals share one error. No state is kept between calls, so
 * the checks can run in any order.
 */
#include "cli/commands/validators.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "local-ipc/identifiers.h"
#include "local-ipc/json_strict.h"
#include "local-ipc/platform/fd_io.h"
#include "local-ipc/platform/regular_file.h"

namespace brackwen::cli {

namespace {

constexpr std::size_t kSlugLimit = 40;
constexpr std::size_t kIdempotencyKeyLimit = 128;

// Explicit ranges keep the answer independent of the locale and refuse every byte of a multi-byte
// UTF-8 character.
bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

CliError body_file_error() {
  return invalid_usage_error(
      "--body-file must be a regular file containing one UTF-8 JSON object of at most 1 MiB.");
}

}  // namespace

Result<std::string, CliError> validate_resource_id(std::string_view text) {
  // std::all_of is true for an empty range, so emptiness needs its own test. The two dot names
  // would pass the character test and are excluded by name.
  const bool allowed = !text.empty() && text != "." && text != ".." &&
                       std::all_of(text.begin(), text.end(), [](char c) {
                         return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
                       });
  if (!allowed) {
    return fail(invalid_usage_error("Use a canonical resource identifier, not a URL or path."));
  }
  return std::string(text);
}

bool is_canonical_user_id(std::string_view text) {
  return ipc::is_prefixed_hex_id(text, ipc::kUserPrefix);
}

Result<std::string, CliError> validate_agent_slug(const OptionMap& options) {
  const auto found = options.find("id");
  // The order matters: the iterator is tested before it is dereferenced, and emptiness before
  // front() is called.
  const bool allowed =
      found != options.end() && !found->second.empty() && found->second.size() <= kSlugLimit &&
      found->second.front() >= 'a' && found->second.front() <= 'z' &&
      std::all_of(found->second.begin(), found->second.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      });
  if (!allowed) {
    return fail(
        invalid_usage_error("Supply a lowercase Agent slug (up to 40 characters) in --id."));
  }
  return found->second;
}

Result<std::optional<std::string>, CliError> validate_idempotency_key(const OptionMap& options) {
  const auto found = options.find("idempotency-key");
  // An absent key is a success holding an empty optional, while a key given as "" goes on and is
  // refused.
  if (found == options.end()) return std::optional<std::string>();
  const std::string& key = found->second;
  const bool allowed = !key.empty() && key.size() <= kIdempotencyKeyLimit &&
                       std::all_of(key.begin(), key.end(), [](char c) {
                         const auto u = static_cast<unsigned char>(c);
                         // Space (32) and DEL (127) fall just outside the range. A comma (44)
                         // passes, so a command that forbids commas must check that itself.
                         return u >= 33 && u <= 126;
                       });
  if (!allowed) {
    return fail(
        invalid_usage_error("--idempotency-key must contain 1–128 visible ASCII characters."));
  }
  return std::optional<std::string>(key);
}

Result<std::string, CliError> read_body_file(std::string_view path) {
  auto opened = ipc::open_regular_file(path);
  if (!opened || opened->size < 0 || static_cast<std::uint64_t>(opened->size) > kBodyFileLimit) {
    return fail(body_file_error());
  }
  // One byte more than allowed, to see a file that grew since it was
  // measured.
  auto read = ipc::read_up_to(opened->fd.get(), kBodyFileLimit + 1);
  if (!read || read->size() > kBodyFileLimit) return fail(body_file_error());
  std::string bytes = std::move(read).value();
  // The parser would pass over a byte-order mark; the body would still
  // carry it.
  if (bytes.starts_with("\xEF\xBB\xBF")) return fail(body_file_error());
  // The parsed value serves only as a verdict. The original bytes are returned, so spacing and
  // member order survive.
  auto parsed = ipc::parse_json_strict(bytes);
  if (!parsed || !parsed->is_object()) return fail(body_file_error());
  return bytes;
}

}  // namespace brackwen::cli
