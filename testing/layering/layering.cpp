#include "testing/layering/layering.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace brackwen::layering {

namespace {

namespace fs = std::filesystem;

// A module is a folder; it may include itself and the modules it names. The
// longest folder that holds a path is its module, so "local-ipc" is the
// library around its platform layer and base folder. A module may also be a
// single file that sits above its folder's module (a program's main, which
// fills the seams of the modules below it).
struct Module {
  std::string_view folder;
  std::string_view may_use;  // folders, separated by blanks
};

constexpr Module kModules[] = {
    {"local-ipc/base", ""},
    {"local-ipc/platform", "local-ipc/base"},
    {"local-ipc", "local-ipc/platform local-ipc/base"},
    {"llm", "local-ipc local-ipc/platform local-ipc/base"},
    // tolve, floor by floor: what it prints, the Daemon connection, then the
    // sessions and Git, then update and the Agent workspace, the commands on
    // top and the program's main above them.
    {"cli/output", "local-ipc local-ipc/platform local-ipc/base"},
    {"cli/transport", "cli/output local-ipc local-ipc/platform local-ipc/base"},
    {"cli/login", "cli/transport cli/output local-ipc local-ipc/platform local-ipc/base"},
    {"cli/git", "cli/transport cli/output local-ipc local-ipc/platform local-ipc/base"},
    {"cli/update",
     "cli/login cli/git cli/transport cli/output local-ipc local-ipc/platform local-ipc/base"},
    {"cli/workspace",
     "cli/login cli/git cli/transport cli/output local-ipc local-ipc/platform local-ipc/base"},
    {"cli/commands",
     "cli/update cli/workspace cli/login cli/git cli/transport cli/output local-ipc "
     "local-ipc/platform local-ipc/base"},
    {"cli/main.cpp",
     "cli/commands cli/update cli/workspace cli/login cli/git cli/transport cli/output local-ipc "
     "local-ipc/platform local-ipc/base"},
    // The worker: its records and Git at the bottom, the state root on them,
    // the run's context on that, and the inbox, the harness and the entry
    // beside each other on top; only the program's main sees all three.
    {"worker/types", "llm local-ipc local-ipc/platform local-ipc/base"},
    {"worker/worktree", "llm local-ipc local-ipc/platform local-ipc/base"},
    {"worker/registry",
     "worker/types worker/worktree llm local-ipc local-ipc/platform local-ipc/base"},
    {"worker/turn",
     "worker/registry worker/types worker/worktree llm local-ipc local-ipc/platform "
     "local-ipc/base"},
    {"worker/inbox",
     "worker/turn worker/registry worker/types worker/worktree llm local-ipc local-ipc/platform "
     "local-ipc/base"},
    {"worker/harness",
     "worker/turn worker/registry worker/types worker/worktree llm local-ipc local-ipc/platform "
     "local-ipc/base"},
    {"worker/entry",
     "worker/turn worker/registry worker/types worker/worktree llm local-ipc local-ipc/platform "
     "local-ipc/base"},
    {"worker/entry/main.cpp",
     "worker/entry worker/inbox worker/harness worker/turn worker/registry worker/types "
     "worker/worktree llm local-ipc local-ipc/platform local-ipc/base"},
    {"runtime/auth", "llm local-ipc local-ipc/platform local-ipc/base"},
    {"runtime/records", "llm local-ipc local-ipc/platform local-ipc/base"},
    // Handed a wake callback: neither the Daemon nor the store.
    {"runtime/realtime",
     "runtime/records runtime/auth llm local-ipc local-ipc/platform local-ipc/base"},
    {"runtime/projection",
     "runtime/records runtime/auth llm local-ipc local-ipc/platform local-ipc/base"},
    {"runtime/agents",
     "runtime/projection runtime/records runtime/auth llm local-ipc local-ipc/platform "
     "local-ipc/base"},
    {"runtime/daemon",
     "runtime/agents runtime/projection runtime/realtime runtime/records runtime/auth llm "
     "local-ipc local-ipc/platform local-ipc/base"},
};

// An include that crosses a wall the other way, each with its reason. An
// entry names the including file and the header exactly; nothing else of
// either module is let through.
struct WallException {
  std::string_view file;
  std::string_view header;
  std::string_view reason;
};

constexpr WallException kWallExceptions[] = {
    {"cli/workspace/workspace_selection.h", "cli/commands/parser.h",
     "the workspace selection reads the option map the command parser builds"},
};

// The program folders whose modules are their subfolders, as every module
// of "runtime" is; a file straight in one of them belongs to no module
// unless kModules names it.
constexpr std::string_view kSplitRoots[] = {"runtime", "worker", "cli"};

// The folders of shipped code.
constexpr std::string_view kProductionRoots[] = {"local-ipc", "llm", "worker", "cli", "runtime"};
constexpr std::string_view kTestRoots[] = {"testing", "bench"};
constexpr std::string_view kPlatformFolder = "local-ipc/platform/";
// Generated into the build tree, included by every module.
constexpr std::string_view kGeneratedHeader = "build_config.h";

constexpr std::string_view kSourceExtensions[] = {".h", ".hpp", ".cpp", ".cc",
                                                  ".c", ".inc", ".ipp"};

// Outside the platform layer a system header is one of the C++ standard
// library's own (the C library in its <c...> form), or one of the libraries
// the build installs. Everything else is the operating system's: the POSIX
// and Linux headers (<unistd.h>, <sys/...>, <linux/...>, <netinet/...>, ...)
// and the C forms (<stdlib.h>, <errno.h>, ...), where glibc declares its
// POSIX additions. A list of what is allowed, rather than of what is not,
// catches the headers nobody thought to forbid.
constexpr std::string_view kStandardHeaders =
    "algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex "
    "concepts condition_variable coroutine deque exception execution expected filesystem "
    "flat_map flat_set format forward_list fstream functional future generator initializer_list "
    "iomanip ios iosfwd iostream istream iterator latch limits list locale map mdspan memory "
    "memory_resource mutex new numbers numeric optional ostream print queue random ranges ratio "
    "regex scoped_allocator semaphore set shared_mutex source_location span spanstream sstream "
    "stack stacktrace stdexcept stdfloat stop_token streambuf string string_view strstream "
    "syncstream system_error thread tuple type_traits typeindex typeinfo unordered_map "
    "unordered_set utility valarray variant vector version cassert cctype cerrno cfenv cfloat "
    "cinttypes climits clocale cmath csetjmp csignal cstdarg cstddef cstdint cstdio cstdlib "
    "cstring ctime cuchar cwchar cwctype";

// The libraries the build installs (Boost, fmt, nlohmann-json, OpenSSL,
// date, SQLite, libidn2).
constexpr std::string_view kLibraryFolders[] = {"boost/", "fmt/", "nlohmann/", "openssl/", "date/"};
constexpr std::string_view kLibraryHeaders[] = {"sqlite3.h", "idn2.h"};
// Vector instructions name the processor, not the operating system: they
// build wherever the compiler targets the same processor.
constexpr std::string_view kIntrinsicHeaders[] = {"immintrin.h", "x86intrin.h", "arm_neon.h"};
constexpr std::string_view kIntrinsicSuffix = "mmintrin.h";  // emmintrin.h, xmmintrin.h, ...

// Test frameworks, which only tests and benchmarks link.
constexpr std::string_view kTestFrameworks[] = {"gtest/", "gmock/", "benchmark/"};
// Names that mark a file as test support wherever it lies.
constexpr std::string_view kTestSupportMarks[] = {"test_support", "_test.", "fixture", "stand_in"};

// The tree's own exceptions: none. A file that must include a system header
// outside the platform layer is named here with its header and why.
constexpr std::array<SystemHeaderException, 0> kExceptions = {};

// The standard lock types, which carry no lock annotations: a value guarded
// by one is checked by nobody. Shipped code holds ipc::Mutex and its kin.
constexpr std::string_view kStandardLockTypes =
    "mutex recursive_mutex timed_mutex recursive_timed_mutex shared_mutex shared_timed_mutex "
    "condition_variable";

// The annotated locks themselves, built on the standard ones.
constexpr LockTypeOwner kLockTypeOwners[] = {
    {"local-ipc/base/mutex.h", "the annotated mutex and condition variable wrap the standard ones"},
    {"runtime/projection/breakable_lock.h",
     "the breakable lock is itself the lock the checks follow; its inner mutex would be a second "
     "one, held across its scoped hold's functions"},
};

bool contains(std::span<const std::string_view> list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view prefix) { return text.starts_with(prefix); });
}

std::string_view first_component(std::string_view path) { return path.substr(0, path.find('/')); }

std::string_view file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

const Module* module_of(std::string_view path) {
  const Module* found = nullptr;
  for (const Module& module : kModules) {
    if (path == module.folder) return &module;
    if (path.size() > module.folder.size() && path.starts_with(module.folder) &&
        path[module.folder.size()] == '/' &&
        (found == nullptr || module.folder.size() > found->folder.size())) {
      found = &module;
    }
  }
  return found;
}

// Whether `word` is one of the blank-separated words of `list`.
bool in_word_list(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    const std::size_t blank = list.find(' ');
    if (list.substr(0, blank) == word) return true;
    list = blank == std::string_view::npos ? std::string_view() : list.substr(blank + 1);
  }
  return false;
}

bool may_use(const Module& from, const Module& to) {
  return &from == &to || in_word_list(from.may_use, to.folder);
}

std::string uses_text(const Module& module) {
  std::string text(module.folder);
  if (!module.may_use.empty()) {
    text += ", ";
    for (char c : module.may_use) text += c == ' ' ? std::string(", ") : std::string(1, c);
  }
  return text;
}

bool crosses_by_exception(std::string_view file, std::string_view header) {
  return std::any_of(std::begin(kWallExceptions), std::end(kWallExceptions),
                     [&](const WallException& e) { return e.file == file && e.header == header; });
}

// The folder a module for `path` would have: the first two components of
// its folder below a program folder of kSplitRoots, the first one elsewhere.
std::string unplaced_folder(std::string_view path) {
  std::string_view folder = path.substr(0, path.rfind('/'));
  std::size_t end = folder.find('/');
  if (contains(kSplitRoots, first_component(folder)) && end != std::string_view::npos) {
    end = folder.find('/', end + 1);
  }
  return std::string(folder.substr(0, end));
}

bool is_test_support(std::string_view path) {
  if (contains(kTestRoots, first_component(path))) return true;
  if (starts_with_any(path, kTestFrameworks)) return true;
  const std::string_view name = file_name(path);
  if (name.starts_with("test_")) return true;
  return std::any_of(
      std::begin(kTestSupportMarks), std::end(kTestSupportMarks),
      [&](std::string_view mark) { return name.find(mark) != std::string_view::npos; });
}

bool is_portable_header(std::string_view header) {
  return in_word_list(kStandardHeaders, header) || starts_with_any(header, kLibraryFolders) ||
         contains(kLibraryHeaders, header) || contains(kIntrinsicHeaders, header) ||
         header.ends_with(kIntrinsicSuffix);
}

struct Include {
  std::size_t line = 0;
  bool angled = false;
  std::string path;
};

// A standard lock type named in code, as written ("std::mutex").
struct LockTypeUse {
  std::size_t line = 0;
  std::string name;
};

struct ScannedText {
  std::vector<Include> includes;
  std::vector<LockTypeUse> lock_types;
};

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The #include directives of a C++ text and the standard lock types its code
// names, leaving out those inside comments and string literals (raw ones
// too), which neither can be.
class SourceScanner {
 public:
  ScannedText scan(std::string_view text) {
    std::size_t number = 0;
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      ++number;
      line_ = number;
      if (auto include = scan_line(line)) {
        include->line = number;
        found_.includes.push_back(std::move(*include));
      }
    }
    return std::move(found_);
  }

 private:
  enum class State { kCode, kBlockComment, kRawString };

  std::optional<Include> scan_line(std::string_view line) {
    std::size_t at = 0;
    if (!leave_open_token(line, at)) return std::nullopt;
    std::optional<Include> include;
    const std::size_t start = directive_start(line, at);
    if (start < line.size() && line[start] == '#') include = directive(line.substr(start));
    scan_code(line, at);
    return include;
  }

  // Where the line's first token lies, past blanks and comments that close
  // on the line: the preprocessor reads a directive after them too.
  static std::size_t directive_start(std::string_view line, std::size_t at) {
    for (;;) {
      at = line.find_first_not_of(" \t", at);
      if (at == std::string_view::npos || line.substr(at, 2) != "/*") return at;
      const std::size_t close = line.find("*/", at + 2);
      if (close == std::string_view::npos) return std::string_view::npos;
      at = close + 2;
    }
  }

  // Moves past the end of a comment or raw string begun on an earlier line;
  // false when the whole line lies inside it.
  bool leave_open_token(std::string_view line, std::size_t& at) {
    if (state_ == State::kCode) return true;
    const std::string_view close =
        state_ == State::kBlockComment ? std::string_view("*/") : std::string_view(raw_close_);
    const std::size_t found = line.find(close);
    if (found == std::string_view::npos) return false;
    at = found + close.size();
    state_ = State::kCode;
    return true;
  }

  static std::optional<Include> directive(std::string_view line) {
    std::size_t at = line.find_first_not_of(" \t", 1);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t word_end = at;
    while (word_end < line.size() && is_identifier_char(line[word_end])) ++word_end;
    const std::string_view word = line.substr(at, word_end - at);
    if (word != "include" && word != "include_next") return std::nullopt;
    at = line.find_first_not_of(" \t", word_end);
    if (at == std::string_view::npos || (line[at] != '<' && line[at] != '"')) return std::nullopt;
    const char close = line[at] == '<' ? '>' : '"';
    const std::size_t end = line.find(close, at + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return Include{0, close == '>', std::string(line.substr(at + 1, end - at - 1))};
  }

  // Follows the line's comments and literals to know what the next line
  // starts in.
  void scan_code(std::string_view line, std::size_t at) {
    while (at < line.size()) {
      const char c = line[at];
      const char next = at + 1 < line.size() ? line[at + 1] : '\0';
      if (c == '/' && next == '/') return;
      if (c == '/' && next == '*') {
        const std::size_t close = line.find("*/", at + 2);
        if (close == std::string_view::npos) {
          state_ = State::kBlockComment;
          return;
        }
        at = close + 2;
      } else if (c == 'R' && next == '"' &&
                 (at == 0 || !is_identifier_char(line[at - 1]) || raw_prefix(line.substr(0, at)))) {
        const std::size_t open = line.find('(', at + 2);
        if (open == std::string_view::npos) return;
        raw_close_ = ")" + std::string(line.substr(at + 2, open - at - 2)) + "\"";
        const std::size_t close = line.find(raw_close_, open + 1);
        if (close == std::string_view::npos) {
          state_ = State::kRawString;
          return;
        }
        at = close + raw_close_.size();
      } else if (c == '"' || (c == '\'' && (at == 0 || !is_identifier_char(line[at - 1])))) {
        at = skip_literal(line, at);
      } else if (c == 's' && line.substr(at, kStdScope.size()) == kStdScope &&
                 (at == 0 || !is_identifier_char(line[at - 1]))) {
        at = scan_std_name(line, at);
      } else {
        ++at;
      }
    }
  }

  // Moves past the "std::" name that starts at `at`, noting it when it is a
  // standard lock type.
  std::size_t scan_std_name(std::string_view line, std::size_t at) {
    const std::size_t start = at + kStdScope.size();
    std::size_t end = start;
    while (end < line.size() && is_identifier_char(line[end])) ++end;
    if (end > start && in_word_list(kStandardLockTypes, line.substr(start, end - start))) {
      found_.lock_types.push_back({line_, std::string(line.substr(at, end - at))});
    }
    return end;
  }

  static constexpr std::string_view kStdScope = "std::";

  // u8R"(, uR"(, UR"(, LR"(: an encoding prefix before the raw marker.
  static bool raw_prefix(std::string_view before) {
    for (std::string_view prefix : {"u8", "u", "U", "L"}) {
      if (before.ends_with(prefix) &&
          (before.size() == prefix.size() ||
           !is_identifier_char(before[before.size() - prefix.size() - 1]))) {
        return true;
      }
    }
    return false;
  }

  static std::size_t skip_literal(std::string_view line, std::size_t at) {
    const char quote = line[at];
    for (std::size_t i = at + 1; i < line.size(); ++i) {
      if (line[i] == '\\') {
        ++i;
      } else if (line[i] == quote) {
        return i + 1;
      }
    }
    return line.size();
  }

  State state_ = State::kCode;
  std::string raw_close_;
  std::size_t line_ = 0;
  ScannedText found_;
};

bool excepted(std::span<const SystemHeaderException> exceptions, std::string_view file,
              std::string_view header, std::vector<bool>& used) {
  for (std::size_t i = 0; i < exceptions.size(); ++i) {
    if (exceptions[i].file == file && exceptions[i].header == header) {
      used[i] = true;
      return true;
    }
  }
  return false;
}

// A quoted include, or an angled one that names a folder of this tree.
void check_own_include(std::string_view file, const Module* from, const Include& include,
                       std::vector<Finding>& findings) {
  const std::string& path = include.path;
  if (is_test_support(path)) {
    findings.push_back(
        {std::string(file), include.line, "shipped code includes test support \"" + path + "\""});
    return;
  }
  if (path == kGeneratedHeader) return;
  if (!contains(kProductionRoots, first_component(path))) {
    findings.push_back({std::string(file), include.line,
                        "include \"" + path + "\" is not named from the source root"});
    return;
  }
  const Module* to = module_of(path);
  if (to == nullptr) {
    findings.push_back({std::string(file), include.line,
                        "\"" + path + "\" lies in " + unplaced_folder(path) +
                            ", which is no module of the layering"});
    return;
  }
  if (from != nullptr && !may_use(*from, *to) && !crosses_by_exception(file, path)) {
    findings.push_back({std::string(file), include.line,
                        std::string(from->folder) + " may not include \"" + path + "\" of " +
                            std::string(to->folder) + " (it may use " + uses_text(*from) + ")"});
  }
}

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

bool owns_lock_types(std::span<const LockTypeOwner> owners, std::string_view file,
                     std::vector<bool>& used) {
  for (std::size_t i = 0; i < owners.size(); ++i) {
    if (owners[i].file == file) {
      used[i] = true;
      return true;
    }
  }
  return false;
}

// The findings of one file; marks in `used` and `owners_used` the exceptions
// and lock-type owners it relied on.
std::vector<Finding> check_text(std::string_view relative_path, std::string_view text,
                                std::span<const SystemHeaderException> exceptions,
                                std::vector<bool>& used, std::span<const LockTypeOwner> owners,
                                std::vector<bool>& owners_used) {
  std::vector<Finding> findings;
  const Module* from = module_of(relative_path);
  if (from == nullptr) {
    findings.push_back({std::string(relative_path), 0,
                        "the file lies in " + unplaced_folder(relative_path) +
                            ", which is no module of the layering"});
  }
  const bool in_platform = relative_path.starts_with(kPlatformFolder);
  const ScannedText scanned = SourceScanner().scan(text);
  for (const Include& include : scanned.includes) {
    if (!include.angled || contains(kProductionRoots, first_component(include.path)) ||
        contains(kTestRoots, first_component(include.path))) {
      check_own_include(relative_path, from, include, findings);
    } else if (starts_with_any(include.path, kTestFrameworks)) {
      findings.push_back({std::string(relative_path), include.line,
                          "shipped code includes test support <" + include.path + ">"});
    } else if (!in_platform && !is_portable_header(include.path) &&
               !excepted(exceptions, relative_path, include.path, used)) {
      findings.push_back({std::string(relative_path), include.line,
                          "system header <" + include.path + "> outside " +
                              std::string(kPlatformFolder) +
                              ": call the system through a function of the platform layer"});
    }
  }
  if (!scanned.lock_types.empty() && !owns_lock_types(owners, relative_path, owners_used)) {
    for (const LockTypeUse& use : scanned.lock_types) {
      findings.push_back({std::string(relative_path), use.line,
                          use.name +
                              " carries no lock annotations: hold ipc::Mutex or ipc::CondVar "
                              "(local-ipc/base/mutex.h), which clang's lock checks follow"});
    }
  }
  return findings;
}

}  // namespace

std::span<const SystemHeaderException> system_header_exceptions() { return kExceptions; }

std::span<const LockTypeOwner> lock_type_owners() { return kLockTypeOwners; }

std::string format_finding(const Finding& finding) {
  if (finding.line == 0) return finding.file + ": " + finding.message;
  return finding.file + ":" + std::to_string(finding.line) + ": " + finding.message;
}

bool is_production_file(std::string_view relative_path) {
  if (!contains(kProductionRoots, first_component(relative_path))) return false;
  if (relative_path.find('/') == std::string_view::npos) return false;
  if (relative_path.ends_with("_test.cpp")) return false;
  const std::string_view name = file_name(relative_path);
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && contains(kSourceExtensions, name.substr(dot));
}

std::vector<Finding> check_file(std::string_view relative_path, std::string_view text,
                                std::span<const SystemHeaderException> exceptions,
                                std::span<const LockTypeOwner> owners) {
  std::vector<bool> used(exceptions.size(), false);
  std::vector<bool> owners_used(owners.size(), false);
  return check_text(relative_path, text, exceptions, used, owners, owners_used);
}

TreeReport check_tree(const fs::path& root, std::span<const SystemHeaderException> exceptions,
                      std::span<const LockTypeOwner> owners) {
  TreeReport report;
  std::vector<std::string> files;
  for (std::string_view top : kProductionRoots) {
    std::error_code error;
    if (!fs::is_directory(root / top, error)) continue;
    for (auto it = fs::recursive_directory_iterator(root / top, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (!it->is_regular_file(error)) continue;
      const std::string relative = it->path().lexically_relative(root).generic_string();
      if (is_production_file(relative)) files.push_back(relative);
    }
  }
  std::sort(files.begin(), files.end());
  std::vector<bool> used(exceptions.size(), false);
  std::vector<bool> owners_used(owners.size(), false);
  for (const std::string& file : files) {
    auto text = read_text(root / file);
    if (!text) {
      report.findings.push_back({file, 0, "cannot be read"});
      continue;
    }
    ++report.files;
    auto found = check_text(file, *text, exceptions, used, owners, owners_used);
    report.findings.insert(report.findings.end(), std::make_move_iterator(found.begin()),
                           std::make_move_iterator(found.end()));
  }
  // A wall exception whose file no longer includes its header is stale;
  // one whose file is not in this tree says nothing about it.
  for (const WallException& wall : kWallExceptions) {
    if (!std::binary_search(files.begin(), files.end(), wall.file)) continue;
    const auto text = read_text(root / wall.file);
    const std::vector<Include> includes = SourceScanner().scan(text.value_or("")).includes;
    if (std::none_of(includes.begin(), includes.end(),
                     [&](const Include& include) { return include.path == wall.header; })) {
      report.findings.push_back({std::string(wall.file), 0,
                                 "the walls let this file include \"" + std::string(wall.header) +
                                     "\", which it does not"});
    }
  }
  for (std::size_t i = 0; i < exceptions.size(); ++i) {
    if (!used[i]) {
      report.findings.push_back({std::string(exceptions[i].file), 0,
                                 "the allow-list lets this file include <" +
                                     std::string(exceptions[i].header) + ">, which it does not"});
    }
  }
  for (std::size_t i = 0; i < owners.size(); ++i) {
    if (!owners_used[i]) {
      report.findings.push_back(
          {std::string(owners[i].file), 0,
           "the allow-list lets this file hold a standard lock type, which it does not"});
    }
  }
  if (files.empty()) {
    report.findings.push_back({root.string(), 0, "no shipped sources below this folder"});
  }
  return report;
}

}  // namespace brackwen::layering
