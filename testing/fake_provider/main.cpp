// fake-provider: OpenAI-style and Anthropic model providers for tests.
//   fake-provider CERTIFICATE.pem KEY.pem
#include <csignal>
#include <cstdio>

#include "testing/fake_provider/server.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 3) {
    std::fputs("usage: fake-provider CERTIFICATE.pem KEY.pem\n", stderr);
    return 2;
  }
  return brackwen::fake_provider::serve(argv[1], argv[2]);
}
