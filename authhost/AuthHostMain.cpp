// zvauthhost: the authorization host. Runs as root; serves com.velmora.authorization to every
// user, deciding each right from the rights database with the authorization plug-in of the
// install folder ("authorization/QelAuthPlugin.so"), which it loads once at start and only when
// nobody but root can change it.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "authhost/AuthorizationHost.h"
#include "base/config/settings/TimingSettings.h"
#include "base/security/CredentialCheckLimiter.h"
#include "base/security/HelperCredentialCheck.h"
#include "platform/authorization/linux/PlistAuthorizationDatabase.h"
#include "platform/log/LogSystem.h"
#include "platform/process/ProgramCommandLine.h"
#include "platform/process/TerminationSignals.h"
#include "platform/root/SystemRoot.h"

namespace {

constexpr const char* kProgram = "zvauthhost";
constexpr const char* kSubsystem = "com.velmora.zvauthhost";
constexpr const char* kPluginFile = "authorization/QelAuthPlugin.so";

[[noreturn]] void cannotStart(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", kProgram, why.c_str());
  std::fflush(nullptr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

int main(int argc, char** argv) {
  platform::ProgramCommandLine::flags(
      argc, argv,
      {.program = kProgram,
       .description =
           "The agent's authorization host: decides the rights that programs ask for with "
           "zvauthorize over the service com.velmora.authorization, from the rights database "
           "and the authorization plug-in. The service manager starts it (zvauthhost.service); "
           "it takes no arguments."});
  if (::geteuid() != 0) cannotStart("it runs as root only");
  // Names and passwords pass through it: no core file or debugger may read them.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  platform::LogSystem::setUpProgram(
      {.programName = kProgram, .foreground = ::isatty(STDERR_FILENO) == 1, .daemon = true});
  const platform::Logger log(kSubsystem, "daemon");

  zv::AuthorizationHost::Options options;
  options.rights = std::make_shared<platform::PlistAuthorizationDatabase>();
  options.credentials = std::make_shared<zv::CredentialCheckLimiter>(
      std::make_shared<zv::HelperCredentialCheck>(kSubsystem), kSubsystem);
  options.mechanismTimeLimit = std::chrono::duration_cast<std::chrono::milliseconds>(
      zv::TimingSettings::seconds("authorizationMechanismTimeLimit", std::chrono::seconds(300)));
  const auto pluginFile =
      platform::SystemRoot::resolve(platform::SystemRoot::kInstallFolder) / kPluginFile;
  if (auto plugin = platform::AuthorizationPluginHost::load(pluginFile, {}))
    options.plugin = std::move(*plugin);
  else
    log.error("{}: the rights that name its mechanisms are denied", plugin.error());

  static auto* host = new zv::AuthorizationHost(std::move(options));  // serves until the end
  platform::catchTerminationSignals();
  if (auto served = host->serve(); !served)
    cannotStart("the service cannot start: " + served.error());
  platform::LogSystem::startCompleted();
  const int signal = platform::waitForTerminationSignal();
  log.info("Received signal {}; stopping.", signal);
  host->stopListening();
  std::fflush(nullptr);
  std::_Exit(EXIT_SUCCESS);
}
