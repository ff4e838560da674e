// Test-only reader of the golden tables in testdata/: cases of input bytes
// and the exact output lines they must give, or a refusal.
//
//   == name of the case
//   input, one or more lines (joined with line feeds, no final one)
//   => first output line
//   => further output lines, or the single line "=> refused"
//
// Lines before the first case, and lines starting with "#" between cases,
// are comments.
#pragma once

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace brackwen::llm::test {

struct GoldenCase {
  std::string name;
  std::string input;
  std::optional<std::vector<std::string>> output;  // none: refused
};

// The directory of the golden tables, which ctest names in the environment.
inline std::string golden_dir() {
  const char* dir = std::getenv("BRACKWEN_LLM_TESTDATA");
  return dir != nullptr ? dir : "";
}

inline std::vector<GoldenCase> read_golden_cases(const std::string& file) {
  std::ifstream in(golden_dir() + "/" + file, std::ios::binary);
  std::vector<GoldenCase> cases;
  std::string line;
  bool in_input = false;
  bool first_input_line = false;
  while (std::getline(in, line)) {
    if (line.starts_with("== ")) {
      cases.push_back(GoldenCase{line.substr(3), "", std::nullopt});
      in_input = true;
      first_input_line = true;
      continue;
    }
    if (cases.empty()) continue;
    GoldenCase& last = cases.back();
    if (line.starts_with("=>")) {
      in_input = false;
      const std::string out = line.size() > 3 ? line.substr(3) : "";
      if (out == "refused") continue;
      if (!last.output) last.output.emplace();
      last.output->push_back(out);
    } else if (in_input) {
      if (!first_input_line) last.input += '\n';
      first_input_line = false;
      last.input += line;
    }
  }
  return cases;
}

}  // namespace brackwen::llm::test
