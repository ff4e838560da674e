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

// Every kind here must be refused both as the input of manage and as the output of roster; kPipe,
// the accepted kind, is left out on purpose of the loop that walks this list. A kind added here
// adds two cases to the second test.
constexpr HandleKind kRefused[] = {H::kTerminal, H::kDevNull, H::kFile,
                                   H::kFifo,     H::kSocket,  H::kPipeReadWrite};

// Runs one worker process for each row and compares status, standard output and standard error
// exactly. All rows share one state root, and the roster and "no entry" rows expect it to hold no
// entries, so a row that enrolled something would break the rows after it.
TEST(WorkerCommandLine, ArgumentShapesAndHandles) {
  WorkerState state;
  const std::string root = state.root();
  // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8. The same bytes as an origin give
  // different statuses by command: 2 for roster, manage and run, 1 for set and detach.
  const std::string bad_utf8 = "\xff\xfe";
  // A well-formed request for an id that the registry lacks. With a good origin it ends in status
  // 3, which shows that the request was read and accepted and only the entry was not found; with a
  // bad origin the same bytes give 2.
  const std::string pause_request = R"({"action":"pause","options":{"id":"a"}})";
  // The rows use designated initializers, which C++ requires in declaration order, so moving a
  // field here means moving it in every row.
  struct Case {
    // Names the row in a failure message, as the loop adds no other trace of which row failed.
    const char* name;
    // The arguments after the program name. An empty list is a row of its own and gives status 1,
    // as does an unknown word or a known word in other case.
    std::vector<std::string> args;
    // The version rows differ from the others here: --version answers from a terminal into a file
    // just as it does on pipes. For roster the handle comes before the argument count: one extra
    // argument gives 2 on a pipe but 1 when the output is a file.
    HandleKind input, output;
    // Matters to the manage and set rows, which take a request from standard input; the other rows
    // leave it empty.
    std::string stdin_bytes;
    // In these rows 0 is success, 3 is a manage request whose entry does not exist, and 2 is
    // mostly a rejected argument or request. 1 covers unknown command shapes and refused handles,
    // but also run's failures, which are told apart by their message.
    int status;
    // Filled only for --version and a successful roster. The version text ends in a line feed and
    // the roster JSON does not. The roster text is compared byte for byte, so its member order and
    // its fixed updatedAt are part of what is checked.
    std::string out;
    // Empty for every failure except three run rows, which get as far as reporting why the worker
    // stopped.
    std::string err;
  };
  // The two padding rows pin the request cap at 16384 bytes. The pause request is 39 bytes long,
  // so 16345 spaces bring it to exactly 16384, and it still parses and ends in status 3. One space
  // more makes 16385 and status 2. The padding is whitespace after the JSON value, so length alone
  // separates the two rows.
  const std::vector<Case> cases = {
      {.name = "version",
       .args = {"--version"},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 0,
       .out = "brackwen-worker 0.2.67\n",
       .err = ""},
      {.name = "version from a terminal",
       .args = {"--version"},
       .input = H::kTerminal,
       .output = H::kFile,
       .stdin_bytes = "",
       .status = 0,
       .out = "brackwen-worker 0.2.67\n",
       .err = ""},
      {.name = "nothing",
       .args = {},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 1,
       .out = "",
       .err = ""},
      {.name = "version in capitals",
       .args = {"--Version"},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 1,
       .out = "",
       .err = ""},
      {.name = "version with one dash",
       .args = {"-version"},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 1,
       .out = "",
       .err = ""},
      {.name = "version with more",
       .args = {"--version", "x"},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 1,
       .out = "",
       .err = ""},
      {.name = "unknown word",
       .args = {root, "rehearse"},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 1,
       .out = "",
       .err = ""},
      {.name = "word in other case",
       .args = {root, "Run", kOrigin, connection(1)},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 1,
       .out = "",
       .err = ""},
      {.name = "word not UTF-8",
       .args = {root, bad_utf8, kOrigin, connection(1)},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 1,
       .out = "",
       .err = ""},
      {.name = "run without arguments",
       .args = {root, "run"},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 1,
       .out = "",
       .err = ""},
      {.name = "roster",
       .args = {root, "roster"},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 0,
       .out = R"({"entries":[],"runtime":{"connections":[],"managedInboxReadiness":true,)"
              R"("serving":true,"sessions":[],"updatedAt":"0001-01-01T00:00:00Z"}})",
       .err = ""},
      {.name = "roster with one argument",
       .args = {root, "roster", "x"},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 2,
       .out = "",
       .err = ""},
      {.name = "roster with one argument to a file",
       .args = {root, "roster", "x"},
       .input = H::kPipe,
       .output = H::kFile,
       .stdin_bytes = "",
       .status = 1,
       .out = "",
       .err = ""},
      {.name = "roster with three arguments",
       .args = {root, "roster", "a", "b", "c"},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 2,
       .out = "",
       .err = ""},
      {.name = "roster filter bad origin",
       .args = {root, "roster", "http://localhost:9", kOwner},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 2,
       .out = "",
       .err = ""},
      {.name = "roster filter origin not UTF-8",
       .args = {root, "roster", bad_utf8, kOwner},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 2,
       .out = "",
       .err = ""},
      {.name = "roster filter bad owner",
       .args = {root, "roster", kOrigin, "usr_ABC"},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 2,
       .out = "",
       .err = ""},
      {.name = "roster filtered",
       .args = {root, "roster", kOrigin, kOwner},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 0,
       .out = R"({"entries":[],"runtime":{"connections":[],"managedInboxReadiness":true,)"
              R"("serving":true,"sessions":[],"updatedAt":"0001-01-01T00:00:00Z"}})",
       .err = ""},
      {.name = "manage bad origin",
       .args = {root, "manage", "https://API.example", kOwner},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = pause_request,
       .status = 2,
       .out = "",
       .err = ""},
      {.name = "manage origin not UTF-8",
       .args = {root, "manage", bad_utf8, kOwner},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = pause_request,
       .status = 2,
       .out = "",
       .err = ""},
      {.name = "manage no entry",
       .args = {root, "manage", kOrigin, kOwner},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = pause_request,
       .status = 3,
       .out = "",
       .err = ""},
      {.name = "manage request padded to the cap",
       .args = {root, "manage", kOrigin, kOwner},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = pause_request + std::string(16384 - pause_request.size(), ' '),
       .status = 3,
       .out = "",
       .err = ""},
      {.name = "manage request one byte over",
       .args = {root, "manage", kOrigin, kOwner},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = pause_request + std::string(16385 - pause_request.size(), ' '),
       .status = 2,
       .out = "",
       .err = ""},
      {.name = "manage not JSON",
       .args = {root, "manage", kOrigin, kOwner},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "{",
       .status = 2,
       .out = "",
       .err = ""},
      {.name = "manage array",
       .args = {root, "manage", kOrigin, kOwner},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "[]",
       .status = 2,
       .out = "",
       .err = ""},
      {.name = "manage no action",
       .args = {root, "manage", kOrigin, kOwner},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "{}",
       .status = 2,
       .out = "",
       .err = ""},
      {.name = "manage null action",
       .args = {root, "manage", kOrigin, kOwner},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = R"({"action":null})",
       .status = 2,
       .out = "",
       .err = ""},
      {.name = "manage number action",
       .args = {root, "manage", kOrigin, kOwner},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = R"({"action":1})",
       .status = 2,
       .out = "",
       .err = ""},
      {.name = "manage object action",
       .args = {root, "manage", kOrigin, kOwner},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = R"({"action":{}})",
       .status = 2,
       .out = "",
       .err = ""},
      {.name = "manage Pause",
       .args = {root, "manage", kOrigin, kOwner},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = R"({"action":"Pause","options":{"id":"a"}})",
       .status = 2,
       .out = "",
       .err = ""},
      {.name = "manage duplicate member",
       .args = {root, "manage", kOrigin, kOwner},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = R"({"action":"pause","action":"pause","options":{"id":"a"}})",
       .status = 2,
       .out = "",
       .err = ""},
      {.name = "detach nothing",
       .args = {root, "detach", kOrigin, connection(1)},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 0,
       .out = "",
       .err = ""},
      {.name = "detach origin not UTF-8",
       .args = {root, "detach", bad_utf8, connection(1)},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 1,
       .out = "",
       .err = ""},
      {.name = "detach from a missing root",
       .args = {root + "/missing", "detach", kOrigin, connection(1)},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 1,
       .out = "",
       .err = ""},
      {.name = "set origin not UTF-8",
       .args = {root, "set", bad_utf8, connection(1)},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "{}",
       .status = 1,
       .out = "",
       .err = ""},
      {.name = "set rejected",
       .args = {root, "set", kOrigin, connection(1)},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "{}",
       .status = 2,
       .out = "",
       .err = ""},
      {.name = "run origin not UTF-8",
       .args = {root, "run", bad_utf8, connection(1)},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 2,
       .out = "",
       .err = ""},
      {.name = "run host by name",
       .args = {root, "run", "http://localhost:9", connection(1)},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 1,
       .out = "",
       .err = "Worker stopped: invalid Worker API origin\n"},
      {.name = "run loopback without port",
       .args = {root, "run", "http://127.0.0.1", connection(1)},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 1,
       .out = "",
       .err = "Worker stopped: invalid Worker API origin\n"},
      {.name = "run no entry",
       .args = {root, "run", kOrigin, connection(1)},
       .input = H::kPipe,
       .output = H::kPipe,
       .stdin_bytes = "",
       .status = 1,
       .out = "",
       .err = "Worker refused invalid data at load_local_enrollment: registry entry: no unpaused "
              "entry for this API origin and connection\nWorker stopped: invalid data\n"},
  };
  // The checks below are EXPECT and not ASSERT, so one failing row does not hide the results of
  // the rows after it.
  for (const auto& c : cases) {
    WorkerSpec spec{c.args, c.input, c.output, c.stdin_bytes, false};
    const WorkerOutcome got = run_worker_process(spec);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.out, c.out) << c.name;
    // Standard error is compared even when it should be empty, so a stray diagnostic line fails
    // the row.
    EXPECT_EQ(got.err, c.err) << c.name;
  }
}

// Every command but --version refuses each handle that is not the Daemon's
// pipe, silently: every refused kind on one input and one output, and a
// terminal on each handle that each command checks.
TEST(WorkerCommandLine, RefusedHandlesGiveStatusOneAndNoOutput) {
  WorkerState state;
  const std::string root = state.root();
  // On two pipes this command with the "{}" sent below would give status 2, and the roster command
  // would give 0. Status 1 therefore shows that the handle was refused, not the request.
  const std::vector<std::string> manage = {root, "manage", kOrigin, kOwner};
  const std::vector<std::string> roster = {root, "roster"};
  struct Case {
    std::vector<std::string> args;
    HandleKind input, output;
  };
  std::vector<Case> cases;
  // Six kinds on two handles make twelve cases, each with one refused handle and a pipe on the
  // other, so that a refusal can have only one cause.
  for (HandleKind refused : kRefused) {
    cases.push_back({manage, refused, H::kPipe});
    cases.push_back({roster, H::kPipe, refused});
  }
  // With the five cases from here on there are seventeen. The loop already covers a terminal as
  // manage's input and roster's output, so those are not repeated.
  cases.push_back({manage, H::kPipe, H::kTerminal});
  // On pipes, run without an entry also ends in status 1, but with a message on standard error.
  // The empty standard error expected below is what tells the refusal apart.
  cases.push_back({{root, "run", kOrigin, connection(1)}, H::kTerminal, H::kPipe});
  cases.push_back({{root, "set", kOrigin, connection(1)}, H::kTerminal, H::kPipe});
  cases.push_back({{root, "set", kOrigin, connection(1)}, H::kPipe, H::kTerminal});
  // On pipes, detach with nothing to detach gives 0, so status 1 here comes from the terminal.
  cases.push_back({{root, "detach", kOrigin, connection(1)}, H::kPipe, H::kTerminal});
  for (const auto& c : cases) {
    // The same "{}" is passed for every case, whether or not the command takes a request.
    const WorkerOutcome got = run_worker_process({c.args, c.input, c.output, "{}", false});
    // args[0] is the state root and args[1] the command word, so each case needs at least two
    // arguments.
    const std::string what =
        c.args[1] + " in: " + handle_kind_name(c.input) + " out: " + handle_kind_name(c.output);
    EXPECT_EQ(got.status, 1) << what;
    // Output is compared for these three kinds only. For the others, such as /dev/null, which
    // keeps nothing, the case rests on the status and standard error, checked for every kind.
    if (c.output == H::kPipe || c.output == H::kFile || c.output == H::kPipeReadWrite) {
      EXPECT_EQ(got.out, "") << what;
    }
    EXPECT_EQ(got.err, "") << what;
  }
}

}  // namespace
}  // namespace brackwen::testing
