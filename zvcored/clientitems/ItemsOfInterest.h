#pragma once

#include <expected>
#include <set>
#include <vector>

#include "base/config/util/Uuid.h"
#include "platform/log/Logger.h"
#include "zvcored/clientitems/ClientItem.h"
#include "zvcored/clientitems/ClientItemManagerError.h"
#include "zvcored/clientitems/PolicyStore.h"

namespace zv {

// Keeps the client items that policies name stored, so that the enforcement framework finds
// them in the database: the actions and filters an application-control policy names, and the
// filters every stored file filter names, followed pass by pass until a pass finds no new
// reference. Each stored filter is looked at once per run, so every run ends; references the
// resolver cannot follow (not stored, a cycle, too deep) are logged by it. The ids one item
// names are recorded in one write; an item that names more than kMaximumReferences is refused
// whole with a line that names it, none of its references followed. Runs on the store's strand
// inside the policy cycle and keeps nothing between runs.
class ItemsOfInterest {
 public:
  using Result = std::expected<void, ClientItemManagerError>;

  // Far above what a real policy names (ten thousand filters), far below what would hold the
  // store for minutes.
  static constexpr std::size_t kMaximumReferences = 100'000;

  // The ids one client item names.
  struct References {
    Uuid item;
    std::vector<Uuid> ids;
  };

  ItemsOfInterest(PolicyStore& store, platform::Logger log) : store_(store), log_(std::move(log)) {}

  // The ids of a run's fetches that the store got no answer for.
  using Unfetched = std::expected<std::vector<Uuid>, ClientItemManagerError>;

  // Records the ids as wanted, fetches those not stored and follows the filters' references;
  // returns the ids fetched without an answer. Never fails: the first failure is logged
  // ("Failed to update items: …") and ends it.
  std::vector<Uuid> updateItemsOfInterest(const std::vector<References>& named);
  // Fetches the ids that are not stored, in list order (asking the store also with none).
  Unfetched updateMissingItems(const std::vector<Uuid>& ids);
  // Passes over the stored file filters, enabled or not, fetching what they name, until a pass
  // finds no new reference.
  Unfetched processFilterReferences();
  // One pass: builds each item not yet processed and adds what it names to `referenced`.
  // Items without XML are skipped and stay unprocessed.
  void processFilterReferences(const std::vector<ClientItem>& items, std::set<Uuid>& processed,
                               std::vector<References>& referenced);

 private:
  // Records what each item names, an item's ids in one write, and returns every id recorded
  // once, in the order named; refused items are left out.
  std::expected<std::vector<Uuid>, ClientItemManagerError> registerReferences(
      const std::vector<References>& named);
  PolicyStore& store_;
  platform::Logger log_;
};

}  // namespace zv
