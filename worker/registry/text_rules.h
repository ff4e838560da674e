// The text rules of the worker's state files: printable texts, descriptions,
// Agent slugs, paths and managed branch names. Every length-limited text that
// the worker takes from its state files passes through these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brackwen::worker {

// At most `max_bytes` UTF-8 bytes, every character U+0020 or a letter, mark,
// number, punctuation or symbol, and no credential-shaped run anywhere. The
// empty text passes.
bool is_printable_text(std::string_view text, std::size_t max_bytes);

// Empty, or printable within 2000 bytes, at most 500 characters, with at
// least one alphabetic character.
bool is_valid_description(std::string_view text);

// 1 to `max_bytes` bytes: a-z first, then a-z, 0-9, "-" or "_".
bool is_agent_slug(std::string_view text, std::size_t max_bytes);

// A path the worker accepts as absolute: it begins with "/".
bool is_absolute_path(std::string_view text);
// Absolute and printable within 4096 bytes.
bool is_stored_absolute_path(std::string_view text);

// Printable within 512 bytes, no "\" or ":", and every "/"-separated piece
// non-empty and not beginning with ".".
bool is_safe_relative_path(std::string_view text);

// "brackwen/<label>-<suffix>", the label replaced by the first 30 hex digits
// of its SHA-256 when it is longer than 30 bytes or the name would not be
// printable within 100 bytes.
std::string managed_branch_name(std::string_view label, std::string_view suffix);

// Whether `branch` is a managed branch of `label`.
bool check_managed_branch(std::string_view label, std::string_view branch);

// `path` with "." pieces dropped and each ".." removing the piece before it;
// the file system is not consulted.
std::string normalize_path_lexically(std::string_view path);

// Whether normalized `inner` is `outer` or lies inside it, piece by piece.
bool path_starts_with(std::string_view inner, std::string_view outer);

}  // namespace brackwen::worker
