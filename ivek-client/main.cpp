#include <csignal>
#include <string_view>
#include <vector>

#include "ivek-client/startup.h"

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A reader that went away must not kill the client with SIGPIPE; writes report EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ivek::run_client(args);
}
