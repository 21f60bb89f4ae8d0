/*
 * Turns a failed reload into a message with the file's resolved path. A reload that succeeds can
 * still report an unreadable database; empty means success.
 */
#include "enforcement/tools/PolicySetLoad.h"

#include "enforcement/policy/config/QELConfigurator.h"
#include "platform/root/SystemRoot.h"

namespace qel {

std::optional<std::string> loadPolicySet(QELConfigurator& configurator) {
  if (!configurator.reloadConfigData())
    return platform::SystemRoot::resolve(configurator.configFilePath()).string() +
           " could not be loaded (the log says why)";
  return configurator.currentConfig().snapshot()->unreadableDatabase;
}

}  // namespace qel
