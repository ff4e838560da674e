// fake-remote: a stand-in for the remote service, for integration tests.
#include <csignal>

#include "testing/fake_remote/server.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  return brackwen::fake_remote::serve();
}
