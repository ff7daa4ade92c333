#include <csignal>

#include "startup.hpp"

int main(int argc, char** argv) {
  // A peer that closes its end of standard output must not kill the process: the write
  // fails with EPIPE instead, which the writer logs.
  std::signal(SIGPIPE, SIG_IGN);
  return keldrin::mcp_server::run_mcp_server(argc, argv);
}
