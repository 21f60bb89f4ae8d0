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

void ItemsOfInterest::updateItemsOfInterest(const std::vector<Uuid>& ids) {
  if (ids.empty()) return;
  const auto failed = [this](const ClientItemManagerError& error) {
    log_.error("Failed to update items: {}", error.description());
  };
  if (const auto database = store_.openDatabase())
    if (auto registered = database->registerInterest(ids); !registered)
      return failed(databaseError(registered.error()));
  log_.debug("Registered items of interest with ids: {}", uuidListText(ids));
  if (auto updated = updateMissingItems(ids); !updated) return failed(updated.error());
  if (auto followed = processFilterReferences(); !followed) failed(followed.error());
}

ItemsOfInterest::Result ItemsOfInterest::updateMissingItems(const std::vector<Uuid>& ids) {
  std::map<Uuid, ClientItem> stored;
  if (const auto database = store_.openDatabase()) {
    auto read = database->clientItems(ids);
    if (!read) return std::unexpected(databaseError(read.error()));
    stored = std::move(*read);
  }
  std::vector<Uuid> missing;
  for (const auto& id : ids)
    if (!stored.contains(id)) missing.push_back(id);
  store_.fetchItems(missing);
  return {};
}

ItemsOfInterest::Result ItemsOfInterest::processFilterReferences() {
  std::set<Uuid> processed;
  std::set<Uuid> referenced;
  const auto fileFilter = ClientItemType::fileFilter().id();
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
    if (referenced.empty() || !database) return {};
    const std::vector<Uuid> ids(referenced.begin(), referenced.end());
    referenced.clear();
    if (auto registered = database->registerInterest(ids); !registered)
      return std::unexpected(databaseError(registered.error()));
    if (auto updated = updateMissingItems(ids); !updated) return updated;
  }
}

void ItemsOfInterest::processFilterReferences(const std::vector<ClientItem>& items,
                                              std::set<Uuid>& processed,
                                              std::set<Uuid>& referenced) {
  const XmlBasedContractFactory factory(std::nullopt,
                                        StoredItemResolver::make(store_.openDatabase(), log_));
  for (const auto& item : items) {
    if (!item.xml || processed.contains(item.itemId)) continue;
    if (auto contract = factory.makeContract(*item.xml)) {
      for (const auto& id : referencedIds(**contract)) referenced.insert(id);
    } else {
      log_.error("Error processing file filter {}: {}", item.itemId.uuidString(),
                 contract.error().description());
    }
    processed.insert(item.itemId);
  }
}

}  // namespace zv
