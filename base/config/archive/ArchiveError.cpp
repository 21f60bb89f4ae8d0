/*
 * Renders an ArchiveError as text, such as "Invalid value: /tmp/x", or the kind alone without
 * detail.
 */
#include "base/config/archive/ArchiveError.h"

namespace zv {

std::string ArchiveError::description() const {
  const std::string kind = code == Code::invalidValue ? "Invalid value" : "I/O error";
  return detail.empty() ? kind : kind + ": " + detail;
}

}  // namespace zv
