// Test-only filter over the chat translations:
//
//   chat-adapter request      chat-completions body in, Messages body out
//   chat-adapter reply MODEL  Messages reply in, chat event stream out
//   chat-adapter check        event stream in, nothing out
//
// Exit status 0 with exactly the output (no line feed added), 1 with no
// output when the input is refused or the stream rejected, 2 on bad
// arguments.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "llm/chat_reply.h"
#include "llm/chat_request.h"
#include "llm/chat_stream_check.h"

namespace {

constexpr int kRefused = 1;
constexpr int kUsage = 2;

std::optional<std::string> read_all(int fd) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int usage() {
  std::fputs("usage: chat-adapter request | reply MODEL | check\n", stderr);
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view command = argv[1];
  const bool known = (command == "request" && argc == 2) || (command == "reply" && argc == 3) ||
                     (command == "check" && argc == 2);
  if (!known) return usage();

  const auto input = read_all(STDIN_FILENO);
  if (!input) return kRefused;
  if (command == "check") return brackwen::llm::parse_chat_chunk(*input) ? 0 : kRefused;
  const auto output = command == "request"
                          ? brackwen::llm::chat_request_to_anthropic(*input)
                          : brackwen::llm::anthropic_reply_to_chat_chunks(*input, argv[2]);
  if (!output) return kRefused;
  return write_all(STDOUT_FILENO, *output) ? 0 : kRefused;
}
