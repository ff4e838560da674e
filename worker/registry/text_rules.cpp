/*
 * Decides which texts may be used as descriptions, slugs, paths and branch names, and builds
 * branch names and normalised paths. The functions keep no state and report a refusal as false,
 * without a reason. The printable-text check is the base on which the description, stored-path,
 * relative-path and branch rules add their own limits. Checking a hashed branch name works by
 * building it again, so the builder and the checker must change together.
 */
#include "worker/registry/text_rules.h"

#include <algorithm>
#include <vector>

#include "local-ipc/credential_shape.h"
#include "local-ipc/sha256.h"
#include "local-ipc/unicode_class.h"
#include "local-ipc/utf8.h"

namespace brackwen::worker {
namespace {

// A UTF-8 character takes at most four bytes, so 500 characters always fit in 2000 bytes. The byte
// limit bounds the work before anything is decoded.
constexpr std::size_t kDescriptionMaxBytes = 2000;
constexpr std::size_t kDescriptionMaxChars = 500;
constexpr std::size_t kPathMaxBytes = 4096;
constexpr std::size_t kRelativePathMaxBytes = 512;
constexpr std::size_t kBranchMaxBytes = 100;
// With a 32-digit suffix the longest name is 9 + 30 + 1 + 32 = 72 bytes, which stays within the
// 100 allowed for a branch.
constexpr std::size_t kBranchLabelMaxBytes = 30;
constexpr std::size_t kBranchSuffixDigits = 32;
constexpr std::string_view kBranchPrefix = "brackwen/";

// Empty text passes, so callers that need digits must check the length too.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Empty pieces are kept: "/a//b" gives "", "a", "" and "b", and empty text gives one empty piece.
// The pieces are views into the argument and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

}  // namespace

bool is_printable_text(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes) return false;
  // Plain ASCII is judged byte by byte without decoding. Both branches go on to the credential
  // check at the end.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
      return false;
    }
  } else {
    const auto code_points = ipc::decode_utf8(text);
    if (!code_points) return false;
    if (!std::all_of(code_points->begin(), code_points->end(),
                     [](char32_t c) { return c == U' ' || ipc::is_graphic_char(c); })) {
      return false;
    }
  }
  return !ipc::contains_credential_shaped_run(text);
}

bool is_valid_description(std::string_view text) {
  if (text.empty()) return true;
  if (!is_printable_text(text, kDescriptionMaxBytes)) return false;
  // Decoded again because the limit counts characters, not bytes: 501 ASCII letters pass the byte
  // limit and fail here. Text such as "123" fails for want of a letter.
  const auto code_points = ipc::decode_utf8(text);
  return code_points && code_points->size() <= kDescriptionMaxChars &&
         std::any_of(code_points->begin(), code_points->end(), ipc::is_alphabetic_char);
}

bool is_agent_slug(std::string_view text, std::size_t max_bytes) {
  // The test for emptiness must come first, since front() on an empty view is undefined.
  if (text.empty() || text.size() > max_bytes) return false;
  if (text.front() < 'a' || text.front() > 'z') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool is_absolute_path(std::string_view text) { return text.starts_with('/'); }

bool is_stored_absolute_path(std::string_view text) {
  return is_absolute_path(text) && is_printable_text(text, kPathMaxBytes);
}

bool is_safe_relative_path(std::string_view text) {
  if (!is_printable_text(text, kRelativePathMaxBytes)) return false;
  if (text.find_first_of("\\:") != std::string_view::npos) return false;
  for (std::string_view piece : split(text, '/')) {
    // The empty-piece test refuses a leading, trailing or doubled slash as well as empty text. The
    // dot test covers ".", ".." and hidden names at any depth.
    if (piece.empty() || piece.front() == '.') return false;
  }
  return true;
}

std::string managed_branch_name(std::string_view label, std::string_view suffix) {
  const auto form = [&](std::string_view with) {
    std::string name(kBranchPrefix);
    name.append(with).append("-").append(suffix);
    return name;
  };
  if (label.size() <= kBranchLabelMaxBytes) {
    std::string name = form(label);
    // The whole name is tested, not just the label, because a credential-shaped run may form only
    // once the parts are joined.
    if (is_printable_text(name, kBranchMaxBytes)) return name;
  }
  return form(ipc::sha256_hex(label).substr(0, kBranchLabelMaxBytes));
}

bool check_managed_branch(std::string_view label, std::string_view branch) {
  if (!is_printable_text(branch, kBranchMaxBytes)) return false;
  std::string own(kBranchPrefix);
  own.append(label).append("-");
  if (branch.starts_with(own)) return true;
  // A lower-case hex suffix holds no dash, so the last dash is the one that separates it, even if
  // the label contains dashes.
  const std::size_t dash = branch.rfind('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view suffix = branch.substr(dash + 1);
  return suffix.size() == kBranchSuffixDigits && is_lower_hex(suffix) &&
         branch == managed_branch_name(label, suffix);
}

std::string normalize_path_lexically(std::string_view path) {
  std::vector<std::string_view> kept;
  for (std::string_view piece : split(path, '/')) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // A ".." with nothing before it is dropped, so "/../a" becomes "/a", while "/a/./b/../c/"
      // becomes "/a/c".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(piece);
  }
  std::string normal = path.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) normal += '/';
    normal.append(kept[i]);
  }
  return normal;
}

bool path_starts_with(std::string_view inner, std::string_view outer) {
  const std::string a = normalize_path_lexically(outer);
  const std::string b = normalize_path_lexically(inner);
  // The root is the one normalised path that ends in a slash, so the separator test below would
  // look one position too far for it.
  if (a == "/") return b.starts_with('/');
  // The character after the prefix must be a slash, or "/ab" would count as lying inside "/a".
  return b == a || (b.starts_with(a) && b[a.size()] == '/');
}

}  // namespace brackwen::worker
