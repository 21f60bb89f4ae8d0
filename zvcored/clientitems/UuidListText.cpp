/*
 * Joins ids for log lines; an empty list gives "[]".
 */
#include "zvcored/clientitems/UuidListText.h"

namespace zv {

std::string uuidListText(const std::vector<Uuid>& ids) {
  std::string text;
  for (const auto& id : ids) text += (text.empty() ? "" : ", ") + id.uuidString();
  return "[" + text + "]";
}

}  // namespace zv
