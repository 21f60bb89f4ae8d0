/*
 * Finds the property lists that describe a file and writes one row for each. Lists embedded in the
 * slices of an executable come first; only when there are none does the search climb the parent
 * folders for a bundle.
 */
#include "fileinventory/inventors/InfoPropertyListInventor.h"

#include <vector>

#include "base/config/util/FileQueries.h"
#include "fileinventory/inventors/InventorRows.h"
#include "fileinventory/inventors/StoredFile.h"
#include "platform/bundle/Bundle.h"

namespace zv::fileinventory {

bool InfoPropertyListInventor::inventoryFile(const std::filesystem::path& file,
                                             ResourceInventory& resource) const {
  if (!FileQueries::checkFileExists(file)) return false;
  std::vector<platform::PlistValue::Dictionary> lists;
  if (!FileQueries::isApplicationBundle(file)) {
    for (auto& slice : StoredFile::slices(file))
      if (auto embedded = slice.embeddedPropertyList()) lists.push_back(std::move(*embedded));
  }
  // One embedded list is enough to skip the bundle, even if another slice has none.
  if (lists.empty()) {
    auto enclosing = infoPropertyListForBundle(file);
    if (!enclosing) return false;
    lists.push_back(std::move(*enclosing));
  }
  for (const auto& list : lists) InventorRows::addPropertyList(resource, list);
  return true;
}

std::optional<platform::PlistValue::Dictionary> InfoPropertyListInventor::infoPropertyListForBundle(
    const std::filesystem::path& file) {
  // The root folder is its own parent, so the has_relative_path test is what ends the climb for an
  // absolute path. For "/A/Tool.app/Contents/run.sh" the steps are run.sh, Contents, then
  // Tool.app.
  for (auto path = file; !path.empty() && path.has_relative_path(); path = path.parent_path()) {
    const auto extension = path.extension();
    if (extension != ".app" && extension != ".xpc") continue;
    const auto bundle = platform::Bundle::openWithoutLinks(path);
    // A bundle that does not open or has no dictionary does not end the search; an outer bundle
    // may still answer.
    if (bundle && bundle->infoDictionary()) return *bundle->infoDictionary();
  }
  return std::nullopt;
}

}  // namespace zv::fileinventory
