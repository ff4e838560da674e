/*
 * Makes idempotency keys from random bytes and a prefix, and checks a key given by the user.
 */
#include "cli/commands/idempotency_key.h"

#include "cli/commands/validators.h"
#include "local-ipc/platform/random_bytes.h"

namespace brackwen::cli {

std::string key_digits(const std::array<unsigned char, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits;
  digits.reserve(32);
  // Little-endian: the last byte holds the most significant digits.
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) {
    // The high half of each byte comes first, so a last byte of 0x1f starts the text with "1f".
    digits += kHex[*it >> 4];
    digits += kHex[*it & 0x0f];
  }
  return digits;
}

std::optional<std::string> generate_idempotency_key(std::string_view prefix) {
  std::array<unsigned char, 16> bytes{};
  if (!ipc::fill_random(bytes.data(), bytes.size())) return std::nullopt;
  return std::string(prefix) + key_digits(bytes);
}

Result<std::optional<std::string>, CliError> validate_single_idempotency_key(
    const OptionMap& options, std::string_view comma_message) {
  auto key = validate_idempotency_key(options);
  if (!key) return fail(std::move(key).error());
  // The outer result tells whether the check passed, the inner optional whether a key was given;
  // without one there is nothing to search.
  if (*key && (*key)->find(',') != std::string::npos) {
    return fail(invalid_usage_error(comma_message));
  }
  return std::move(key).value();
}

}  // namespace brackwen::cli
