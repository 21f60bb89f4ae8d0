/*
 * Gives the known service names as shared objects, each made at its first call. The client name is
 * built from the core name, and the enforcement service's name comes from Constants; the others
 * are literals that must match those in Constants.h, which NamesTest checks for the core service.
 */
#include "base/config/names/MachServiceName.h"

#include "base/config/names/Constants.h"

namespace zv {

const MachServiceName& MachServiceName::core() {
  static const MachServiceName value{"com.velmora.zvcore"};
  return value;
}

const MachServiceName& MachServiceName::coreClient() {
  static const MachServiceName value{core().rawValue + ".client"};
  return value;
}

const MachServiceName& MachServiceName::fileInventory() {
  static const MachServiceName value{"com.velmora.zvfileinventory"};
  return value;
}

const MachServiceName& MachServiceName::localSecurity() {
  static const MachServiceName value{"com.velmora.zvlocalsecurity"};
  return value;
}

const MachServiceName& MachServiceName::eventProcessor() {
  static const MachServiceName value{"com.velmora.zveventprocessor"};
  return value;
}

const MachServiceName& MachServiceName::qelDaemon() {
  static const MachServiceName value{Constants::ZVQELDaemon::machServiceName()};
  return value;
}

}  // namespace zv
