/*
 * Builds a summary from a stored row, falling back to a placeholder name so that an unreadable
 * item is still listed.
 */
#include "zvcored/clientitems/StoredItemSummary.h"

#include "base/contracts/model/XmlBasedContractFactory.h"
#include "zvcored/clientitems/StoredTime.h"

namespace zv {
namespace {

std::string nameOf(const ClientItem& item) {
  if (!item.xml) return "Unknown";
  // Only the basic contract is built, as nothing but the name is needed.
  auto contract = XmlBasedContractFactory::shared().makeBasicContract(*item.xml);
  return contract ? contract->name() : "Unknown";
}

}  // namespace

ClientItemSummary clientItemSummary(const ClientItem& item, ClientItemSummary::Status status) {
  return ClientItemSummary(
      item.itemId, nameOf(item),
      StoredTime::dateFromMilliseconds(item.lastModifiedTimeAsMillisecondsSince1970), status);
}

}  // namespace zv
