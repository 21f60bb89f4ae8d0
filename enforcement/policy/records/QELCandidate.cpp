/*
 * Formats a candidate as one line of text for output; its type and process name are left out.
 */
#include "enforcement/policy/records/QELCandidate.h"

#include <fmt/format.h>

namespace qel {

std::string QELCandidate::description() const {
  return fmt::format(
      "<QELCandidate - Name: {}, Source: {}, pid: {}, ppid: {}, uid: {}, gid: {}, "
      "vnodeId: {}>",
      name, source, pid, ppid, uid, gid, vnodeId);
}

}  // namespace qel
