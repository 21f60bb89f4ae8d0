// zvlocalsecurityd: does the machine's local-account work for the core daemon.
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "base/config/names/AppInfo.h"
#include "localsecurity/LocalSecurityDaemon.h"
#include "platform/log/LogSystem.h"

namespace {

constexpr const char* kUsage =
    "Usage: zvlocalsecurityd [--help | --version]\n"
    "The agent's local security daemon: inventories local users and groups for the core\n"
    "daemon, which asks for it over the service com.velmora.zvlocalsecurity. It is started by\n"
    "the service manager and takes no arguments.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view argument = argv[1];
    if (argc == 2 && argument == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (argc == 2 && argument == "--version") {
      std::printf("zvlocalsecurityd %s\n", zv::AppInfo().version().c_str());
      return 0;
    }
    std::fprintf(stderr, "zvlocalsecurityd: unknown argument '%s'\n%s", argv[1], kUsage);
    return 2;
  }
  // Run by hand from a terminal, its lines also go to standard error.
  platform::LogSystem::setUpProgram(
      {.programName = "zvlocalsecurityd", .foreground = ::isatty(STDERR_FILENO) == 1});
  zv::localsecurity::LocalSecurityDaemon::main();
}
