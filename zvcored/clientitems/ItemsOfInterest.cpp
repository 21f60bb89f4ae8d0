/*
 * Sees to it that the items named by other items are registered and fetched. The given references
 * are registered, the ids not stored are requested through the store, and then the stored file
 * filters are read for ids they name in turn, until a pass finds no more. The inner stages return
 * their errors; the entry point logs them and returns the unfetched ids known so far. Without a
 * database every id counts as missing.
 */
#include "zvcored/clientitems/ItemsOfInterest.h"

#include <map>
#include <memory>

#include "base/contracts/filters/FileSpecificationFilterContract.h"
#include "base/contracts/filters/ParentProcessFilterContract.h"
#include "base/contracts/filters/SecondaryFileFilterContract.h"
#include "base/contracts/model/XmlBasedContractFactory.h"
#include "base/server/catalogues/ClientItemType.h"
#include "zvcored/clientitems/StoredItemResolver.h"
#include "zvcored/clientitems/UuidListText.h"

namespace zv {
namespace {

// Serves the contract types that have these three lists. Repeats are kept here, since registration
// removes them.
template <typename Contract>
std::vector<Uuid> namedFilters(const Contract& contract) {
  std::vector<Uuid> ids = contract.excludeFilterIds();
  ids.insert(ids.end(), contract.includeFilterIds().begin(), contract.includeFilterIds().end());
  ids.insert(ids.end(), contract.mandatoryFilterIds().begin(), contract.mandatoryFilterIds().end());
  return ids;
}

// The ids a stored file filter names; other kinds name none.
std::vector<Uuid> referencedIds(const XmlBasedContract& contract) {
  if (const auto* filter = dynamic_cast<const FileSpecificationFilterContract*>(&contract))
    return namedFilters(*filter);
  if (const auto* filter = dynamic_cast<const ParentProcessFilterContract*>(&contract))
    return namedFilters(*filter);
  if (const auto* filter = dynamic_cast<const SecondaryFileFilterContract*>(&contract))
    return filter->filterIds();
  return {};
}

ClientItemManagerError databaseError(const DatabaseError& error) {
  return ClientItemManagerError::database(error);
}

}  // namespace

std::vector<Uuid> ItemsOfInterest::updateItemsOfInterest(const std::vector<References>& named) {
  if (named.empty()) return {};
  const auto failed = [this](const ClientItemManagerError& error) {
    log_.error("Failed to update items: {}", error.description());
  };
  const auto ids = registerReferences(named);
  if (!ids) {
    failed(ids.error());
    return {};
  }
  if (ids->empty()) return {};
  log_.debug("Registered items of interest with ids: {}", uuidListText(*ids));
  auto unfetched = updateMissingItems(*ids);
  if (!unfetched) {
    failed(unfetched.error());
    return {};
  }
  auto followed = processFilterReferences();
  if (!followed) {
    failed(followed.error());
    // The first round's result still holds when following the filters fails, so it is returned;
    // only the ids from the filter passes are lost.
    return std::move(*unfetched);
  }
  unfetched->insert(unfetched->end(), followed->begin(), followed->end());
  return std::move(*unfetched);
}

std::expected<std::vector<Uuid>, ClientItemManagerError> ItemsOfInterest::registerReferences(
    const std::vector<References>& named) {
  const auto database = store_.openDatabase();
  std::vector<Uuid> ids;
  std::set<Uuid> seen;
  for (const auto& references : named) {
    // The item's references are refused as a whole, not cut short; exactly the maximum is still
    // accepted.
    if (references.ids.size() > kMaximumReferences) {
      log_.error("Refused client item {}: it names {} other client items, more than {}.",
                 references.item.uuidString(), references.ids.size(), kMaximumReferences);
      continue;
    }
    if (database)
      if (auto registered = database->registerInterest(references.ids); !registered)
        return std::unexpected(databaseError(registered.error()));
    // Keeps the first occurrence across all items: the lists A, B and B, C give A, B, C.
    for (const auto& id : references.ids)
      if (seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

ItemsOfInterest::Unfetched ItemsOfInterest::updateMissingItems(const std::vector<Uuid>& ids) {
  std::map<Uuid, ClientItem> stored;
  if (const auto database = store_.openDatabase()) {
    auto read = database->clientItems(ids);
    if (!read) return std::unexpected(databaseError(read.error()));
    stored = std::move(*read);
  }
  std::vector<Uuid> missing;
  for (const auto& id : ids)
    if (!stored.contains(id)) missing.push_back(id);
  return store_.fetchItems(missing);
}

ItemsOfInterest::Unfetched ItemsOfInterest::processFilterReferences() {
  std::set<Uuid> processed;
  std::vector<References> referenced;
  std::vector<Uuid> unfetched;
  const auto fileFilter = ClientItemType::fileFilter().id();
  // A fetched item may itself be a file filter that names more ids, so the filters are read afresh
  // on each pass. If filter A names filter B, the first pass fetches B, and the second, finding it
  // stored, follows what B names. The processed set ends the loop even when filters name each
  // other.
  for (;;) {
    const auto database = store_.openDatabase();
    std::vector<ClientItem> filters;
    if (database) {
      auto read = database->clientItems(fileFilter, false);
      if (!read) return std::unexpected(databaseError(read.error()));
      filters = std::move(*read);
    }
    processFilterReferences(filters, processed, referenced);
    // Without a database there was nothing to pass over.
    if (referenced.empty() || !database) return unfetched;
    const auto ids = registerReferences(referenced);
    // Must be emptied before the next pass, because an empty list afterwards is the sign to stop.
    referenced.clear();
    if (!ids) return std::unexpected(ids.error());
    auto updated = updateMissingItems(*ids);
    if (!updated) return updated;
    unfetched.insert(unfetched.end(), updated->begin(), updated->end());
  }
}

void ItemsOfInterest::processFilterReferences(const std::vector<ClientItem>& items,
                                              std::set<Uuid>& processed,
                                              std::vector<References>& referenced) {
  const XmlBasedContractFactory factory(std::nullopt,
                                        StoredItemResolver::make(store_.openDatabase(), log_));
  for (const auto& item : items) {
    // A filter without XML is not marked as processed, so a later pass looks at it again in case
    // its text has arrived.
    if (!item.xml || processed.contains(item.itemId)) continue;
    if (auto contract = factory.makeContract(*item.xml)) {
      if (auto ids = referencedIds(**contract); !ids.empty())
        referenced.push_back({item.itemId, std::move(ids)});
    } else {
      log_.error("Error processing file filter {}: {}", item.itemId.uuidString(),
                 contract.error().description());
    }
    // Marked even when the XML could not be parsed, so that the error is not logged again on every
    // further pass.
    processed.insert(item.itemId);
  }
}

}  // namespace zv
