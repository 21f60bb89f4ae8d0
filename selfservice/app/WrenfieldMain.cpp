// Wrenfield: the self-service window of the agent for the person at the computer.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "selfservice/app/WrenfieldApplication.h"

namespace {

constexpr const char* kUsage =
    "Usage: Wrenfield\n"
    "\n"
    "Shows the agent's state, configuration and client items, and runs the agent's actions\n"
    "(registration, server settings, client-item updates, logs) after asking for an\n"
    "administrator's password.\n"
    "\n"
    "  --help     show this text\n"
    "  --version  show the version\n";

}  // namespace

int main(int argc, char** argv) {
  // The whole command line is scanned before anything is rejected, so "Wrenfield foo --help" still
  // prints the usage and returns 0. Of two known options, the first decides.
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argument == "--version") {
      std::printf("Wrenfield %s\n", ZV_PROJECT_VERSION);
      return 0;
    }
  }
  // Reaching this with an argument means that none was recognised; the message names just the
  // first, and the status is 2.
  if (argc > 1) {
    std::fprintf(stderr, "Wrenfield: unknown argument '%s'\n%s", argv[1], kUsage);
    return 2;
  }
  return wrenfield::shell::runWrenfield(argc, argv);
}
