// Checks the walls between modules on the tree whose root is the argument:
// one line per include that breaks one, and exit status 1; status 0 once
// every shipped file passes.
#include <cstdio>
#include <filesystem>

#include "testing/layering/layering.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: layering-check SOURCE_ROOT\n");
    return 2;
  }
  namespace layering = brackwen::layering;
  const layering::TreeReport report =
      layering::check_tree(std::filesystem::path(argv[1]), layering::system_header_exceptions(),
                           layering::lock_type_owners());
  for (const layering::Finding& finding : report.findings) {
    std::printf("%s\n", layering::format_finding(finding).c_str());
  }
  if (!report.findings.empty()) {
    std::printf("%zu includes or files break the layering\n", report.findings.size());
    return 1;
  }
  std::printf("the layering holds in %zu shipped files\n", report.files);
  return 0;
}
