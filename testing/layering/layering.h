// The walls between modules, checked on every #include of the shipped code.
//
// Three kinds of include break a wall: one that reaches a module above the
// includer (the floors are in kModules, in layering.cpp); one of test code
// from shipped code; and one of an operating-system header anywhere but the
// platform layer (local-ipc/platform/), which is what a second platform
// would replace. A file the allow-list names may include its one listed
// header; an entry that no longer matches an include is itself a finding, so
// the list cannot outlive its reasons.
//
// The same walk refuses a standard lock type (std::mutex and its kin) in
// shipped code: clang's lock checks follow only the annotated ones, so a
// value guarded by a standard mutex would go unchecked. The files that build
// the annotated locks on the standard ones are named, with their reasons, in
// a second allow-list that cannot outlive them either.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::layering {

// A shipped file outside the platform layer that may include one system
// header, and why it must.
struct SystemHeaderException {
  std::string_view file;    // relative to the source root, "/"-separated
  std::string_view header;  // as written between the angle brackets
  std::string_view reason;
};

// The tree's own exceptions.
std::span<const SystemHeaderException> system_header_exceptions();

// A shipped file that may name the standard lock types, and why it must.
struct LockTypeOwner {
  std::string_view file;  // relative to the source root, "/"-separated
  std::string_view reason;
};

// The tree's own owners: the annotated lock types.
std::span<const LockTypeOwner> lock_type_owners();

struct Finding {
  std::string file;      // relative to the source root
  std::size_t line = 0;  // 1-based; 0 when the finding is about the file
  std::string message;

  bool operator==(const Finding&) const = default;
};

// "file:line: message", or "file: message" for a finding about the file.
std::string format_finding(const Finding& finding);

// Whether a path (relative to the source root) is shipped code: a C or C++
// source or header below one of the program and library folders that is not
// a test (*_test.cpp).
bool is_production_file(std::string_view relative_path);

// The findings of one file's text, `relative_path` naming where it lies.
std::vector<Finding> check_file(std::string_view relative_path, std::string_view text,
                                std::span<const SystemHeaderException> exceptions,
                                std::span<const LockTypeOwner> owners = {});

struct TreeReport {
  std::size_t files = 0;  // shipped files read
  std::vector<Finding> findings;
};

// Reads every shipped file below `root`, in path order. Allow-list entries
// that match no include or lock type, and a root with no shipped file at
// all, are findings too.
TreeReport check_tree(const std::filesystem::path& root,
                      std::span<const SystemHeaderException> exceptions,
                      std::span<const LockTypeOwner> owners = {});

}  // namespace brackwen::layering
