/*
 * Formats a mount item as text, with its flags as 0 or 1; the UNC path is left out.
 */
#include "enforcement/policy/watch/QELMountItem.h"

#include <fmt/format.h>

namespace qel {

std::string QELMountItem::description() const {
  return fmt::format(
      "<MountItem - Volume Name: {}, Mount Path: {}, Local: {:d}, Internal: {:d}, Removable "
      "Volume: {:d}, Root Volume: {:d}",
      volumeName, mountPath, local, internal, removableVolume, rootVolume);
}

}  // namespace qel
