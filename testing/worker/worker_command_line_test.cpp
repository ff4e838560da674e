// The worker's command line as the Daemon meets it: argument shapes and
// standard handles against the exit status and the exact output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/worker/worker_fixture.h"
#include "testing/worker/worker_process.h"

namespace brackwen::testing {
namespace {

using H = HandleKind;

constexpr HandleKind kRefused[] = {H::kTerminal, H::kDevNull, H::kFile,
                                   H::kFifo,     H::kSocket,  H::kPipeReadWrite};

TEST(WorkerCommandLine, ArgumentShapesAndHandles) {
  WorkerState state;
  const std::string root = state.root();
  const std::string bad_utf8 = "\xff\xfe";
  const std::string pause_request = R"({"action":"pause","options":{"id":"a"}})";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    HandleKind input, output;
    std::string stdin_bytes;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"version", {"--version"}, H::kPipe, H::kPipe, "", 0, "brackwen-worker 0.2.67\n", ""},
      {"version from a terminal",
       {"--version"},
       H::kTerminal,
       H::kFile,
       "",
       0,
       "brackwen-worker 0.2.67\n",
       ""},
      {"nothing", {}, H::kPipe, H::kPipe, "", 1, "", ""},
      {"version in capitals", {"--Version"}, H::kPipe, H::kPipe, "", 1, "", ""},
      {"version with one dash", {"-version"}, H::kPipe, H::kPipe, "", 1, "", ""},
      {"version with more", {"--version", "x"}, H::kPipe, H::kPipe, "", 1, "", ""},
      {"unknown word", {root, "rehearse"}, H::kPipe, H::kPipe, "", 1, "", ""},
      {"word in other case",
       {root, "Run", kOrigin, connection(1)},
       H::kPipe,
       H::kPipe,
       "",
       1,
       "",
       ""},
      {"word not UTF-8",
       {root, bad_utf8, kOrigin, connection(1)},
       H::kPipe,
       H::kPipe,
       "",
       1,
       "",
       ""},
      {"run without arguments", {root, "run"}, H::kPipe, H::kPipe, "", 1, "", ""},
      {"roster",
       {root, "roster"},
       H::kPipe,
       H::kPipe,
       "",
       0,
       R"({"entries":[],"runtime":{"connections":[],"managedInboxReadiness":true,)"
       R"("serving":true,"sessions":[],"updatedAt":"0001-01-01T00:00:00Z"}})",
       ""},
      {"roster with one argument", {root, "roster", "x"}, H::kPipe, H::kPipe, "", 2, "", ""},
      {"roster with one argument to a file",
       {root, "roster", "x"},
       H::kPipe,
       H::kFile,
       "",
       1,
       "",
       ""},
      {"roster with three arguments",
       {root, "roster", "a", "b", "c"},
       H::kPipe,
       H::kPipe,
       "",
       2,
       "",
       ""},
      {"roster filter bad origin",
       {root, "roster", "http://localhost:9", kOwner},
       H::kPipe,
       H::kPipe,
       "",
       2,
       "",
       ""},
      {"roster filter origin not UTF-8",
       {root, "roster", bad_utf8, kOwner},
       H::kPipe,
       H::kPipe,
       "",
       2,
       "",
       ""},
      {"roster filter bad owner",
       {root, "roster", kOrigin, "usr_ABC"},
       H::kPipe,
       H::kPipe,
       "",
       2,
       "",
       ""},
      {"roster filtered",
       {root, "roster", kOrigin, kOwner},
       H::kPipe,
       H::kPipe,
       "",
       0,
       R"({"entries":[],"runtime":{"connections":[],"managedInboxReadiness":true,)"
       R"("serving":true,"sessions":[],"updatedAt":"0001-01-01T00:00:00Z"}})",
       ""},
      {"manage bad origin",
       {root, "manage", "https://API.example", kOwner},
       H::kPipe,
       H::kPipe,
       pause_request,
       2,
       "",
       ""},
      {"manage origin not UTF-8",
       {root, "manage", bad_utf8, kOwner},
       H::kPipe,
       H::kPipe,
       pause_request,
       2,
       "",
       ""},
      {"manage no entry",
       {root, "manage", kOrigin, kOwner},
       H::kPipe,
       H::kPipe,
       pause_request,
       3,
       "",
       ""},
      {"manage request padded to the cap",
       {root, "manage", kOrigin, kOwner},
       H::kPipe,
       H::kPipe,
       pause_request + std::string(16384 - pause_request.size(), ' '),
       3,
       "",
       ""},
      {"manage request one byte over",
       {root, "manage", kOrigin, kOwner},
       H::kPipe,
       H::kPipe,
       pause_request + std::string(16385 - pause_request.size(), ' '),
       2,
       "",
       ""},
      {"manage not JSON", {root, "manage", kOrigin, kOwner}, H::kPipe, H::kPipe, "{", 2, "", ""},
      {"manage array", {root, "manage", kOrigin, kOwner}, H::kPipe, H::kPipe, "[]", 2, "", ""},
      {"manage no action", {root, "manage", kOrigin, kOwner}, H::kPipe, H::kPipe, "{}", 2, "", ""},
      {"manage null action",
       {root, "manage", kOrigin, kOwner},
       H::kPipe,
       H::kPipe,
       R"({"action":null})",
       2,
       "",
       ""},
      {"manage number action",
       {root, "manage", kOrigin, kOwner},
       H::kPipe,
       H::kPipe,
       R"({"action":1})",
       2,
       "",
       ""},
      {"manage object action",
       {root, "manage", kOrigin, kOwner},
       H::kPipe,
       H::kPipe,
       R"({"action":{}})",
       2,
       "",
       ""},
      {"manage Pause",
       {root, "manage", kOrigin, kOwner},
       H::kPipe,
       H::kPipe,
       R"({"action":"Pause","options":{"id":"a"}})",
       2,
       "",
       ""},
      {"manage duplicate member",
       {root, "manage", kOrigin, kOwner},
       H::kPipe,
       H::kPipe,
       R"({"action":"pause","action":"pause","options":{"id":"a"}})",
       2,
       "",
       ""},
      {"detach nothing",
       {root, "detach", kOrigin, connection(1)},
       H::kPipe,
       H::kPipe,
       "",
       0,
       "",
       ""},
      {"detach origin not UTF-8",
       {root, "detach", bad_utf8, connection(1)},
       H::kPipe,
       H::kPipe,
       "",
       1,
       "",
       ""},
      {"detach from a missing root",
       {root + "/missing", "detach", kOrigin, connection(1)},
       H::kPipe,
       H::kPipe,
       "",
       1,
       "",
       ""},
      {"set origin not UTF-8",
       {root, "set", bad_utf8, connection(1)},
       H::kPipe,
       H::kPipe,
       "{}",
       1,
       "",
       ""},
      {"set rejected", {root, "set", kOrigin, connection(1)}, H::kPipe, H::kPipe, "{}", 2, "", ""},
      {"run origin not UTF-8",
       {root, "run", bad_utf8, connection(1)},
       H::kPipe,
       H::kPipe,
       "",
       2,
       "",
       ""},
      {"run host by name",
       {root, "run", "http://localhost:9", connection(1)},
       H::kPipe,
       H::kPipe,
       "",
       1,
       "",
       "Worker stopped: invalid Worker API origin\n"},
      {"run loopback without port",
       {root, "run", "http://127.0.0.1", connection(1)},
       H::kPipe,
       H::kPipe,
       "",
       1,
       "",
       "Worker stopped: invalid Worker API origin\n"},
      {"run no entry",
       {root, "run", kOrigin, connection(1)},
       H::kPipe,
       H::kPipe,
       "",
       1,
       "",
       "Worker stopped: invalid data\n"},
  };
  for (const auto& c : cases) {
    WorkerSpec spec{c.args, c.input, c.output, c.stdin_bytes, false};
    const WorkerOutcome got = run_worker_process(spec);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.out, c.out) << c.name;
    EXPECT_EQ(got.err, c.err) << c.name;
  }
}

// Every command but --version refuses each handle that is not the Daemon's
// pipe, silently: every refused kind on one input and one output, and a
// terminal on each handle that each command checks.
TEST(WorkerCommandLine, RefusedHandlesGiveStatusOneAndNoOutput) {
  WorkerState state;
  const std::string root = state.root();
  const std::vector<std::string> manage = {root, "manage", kOrigin, kOwner};
  const std::vector<std::string> roster = {root, "roster"};
  struct Case {
    std::vector<std::string> args;
    HandleKind input, output;
  };
  std::vector<Case> cases;
  for (HandleKind refused : kRefused) {
    cases.push_back({manage, refused, H::kPipe});
    cases.push_back({roster, H::kPipe, refused});
  }
  cases.push_back({manage, H::kPipe, H::kTerminal});
  cases.push_back({{root, "run", kOrigin, connection(1)}, H::kTerminal, H::kPipe});
  cases.push_back({{root, "set", kOrigin, connection(1)}, H::kTerminal, H::kPipe});
  cases.push_back({{root, "set", kOrigin, connection(1)}, H::kPipe, H::kTerminal});
  cases.push_back({{root, "detach", kOrigin, connection(1)}, H::kPipe, H::kTerminal});
  for (const auto& c : cases) {
    const WorkerOutcome got = run_worker_process({c.args, c.input, c.output, "{}", false});
    const std::string what =
        c.args[1] + " in: " + handle_kind_name(c.input) + " out: " + handle_kind_name(c.output);
    EXPECT_EQ(got.status, 1) << what;
    if (c.output == H::kPipe || c.output == H::kFile || c.output == H::kPipeReadWrite) {
      EXPECT_EQ(got.out, "") << what;
    }
    EXPECT_EQ(got.err, "") << what;
  }
}

}  // namespace
}  // namespace brackwen::testing
