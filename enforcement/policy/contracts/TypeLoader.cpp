/*
 * Loads client items by id and builds each row into a contract through the type registered for its
 * ClientGuid. Building a row may load further items with the nested scope it is given, so
 * loadAllItems can be re-entered, and the scope is what ends that recursion. A database error ends
 * the whole load, while a row that cannot be built is logged and left out.
 */
#include "enforcement/policy/contracts/TypeLoader.h"

#include <fmt/ranges.h>

#include <set>

#include "enforcement/policy/contracts/ClientItemRows.h"
#include "enforcement/policy/contracts/ContractValues.h"
#include "enforcement/policy/log/QelLogCategories.h"

namespace qel {

TypeLoader::TypeLoader() : log_(qelCommonLogger(LogCategory::typeLoader)) {}

TypeLoader& TypeLoader::sharedInstance() {
  // The loader is never deleted, so references to it stay valid during process exit. The static's
  // initializer runs once even when several threads arrive together, and the others wait until the
  // registry is full.
  static TypeLoader* loader = [] {
    auto* made = new TypeLoader();
    registerContractTypes(*made);
    return made;
  }();
  return *loader;
}

// Both "ab-1" and "{ab-1}" give "{AB-1}"; an empty text gives "{}".
std::string TypeLoader::registryKey(std::string_view clientGuid) {
  auto key = uppercased(clientGuid);
  if (key.find('{') == std::string::npos) key = "{" + key + "}";
  return key;
}

void TypeLoader::registerType(const ContractTypeDescriptor& type, std::string_view clientGuid) {
  registeredTypes_[uppercased(clientGuid)] = &type;
}

const ContractTypeDescriptor* TypeLoader::registeredType(std::string_view clientGuid) const {
  const auto found = registeredTypes_.find(registryKey(clientGuid));
  return found == registeredTypes_.end() ? nullptr : found->second;
}

std::expected<std::optional<ContractList>, zv::DatabaseError> TypeLoader::loadAllItemsFromArray(
    const std::vector<std::string>& ids, const ReferenceScope& scope) const {
  // An empty id list gives no list at all, whereas ids that yield no contract give an empty one.
  if (ids.empty()) return std::optional<ContractList>();
  auto loaded = loadAllItems(ids, scope);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::optional<ContractList>(std::move(loaded->instances));
}

std::expected<LoadedClientItems, zv::DatabaseError> TypeLoader::loadAllItems(
    const std::vector<std::string>& ids, const ReferenceScope& scope) const {
  LoadedClientItems result;
  if (ids.empty() || scope.database() == nullptr) return result;
  auto& database = *scope.database();

  std::vector<std::string> wanted;
  for (const auto& id : ids) wanted.push_back(uppercased(id));
  auto count = ClientItemRows::countWithUpperGuids(database, wanted);
  if (!count) {
    log_.error("Unable to read client items '{}': {}", fmt::join(wanted, "','"),
               count.error().description());
    return std::unexpected(std::move(count.error()));
  }
  // One match is enough to keep the unbraced form for the whole list: with "A" and "{B}" stored,
  // asking for a and b finds A and notes B as absent.
  if (*count == 0) {
    log_.info("Falling back to other guid format for query. No results for client items: '{}'",
              fmt::join(wanted, "','"));
    for (auto& id : wanted) id = "{" + id + "}";
  }
  auto rows = ClientItemRows::withUpperGuids(database, wanted);
  if (!rows) {
    log_.error("Unable to read client items '{}': {}", fmt::join(wanted, "','"),
               rows.error().description());
    return std::unexpected(std::move(rows.error()));
  }
  // An id no row answers is not stored (yet), which a reader tells from a row that does not
  // build.
  std::set<std::string> found;
  // Both sides are compared without braces, so the lookup form chosen above does not matter.
  for (const auto& row : *rows) found.insert(ReferenceScope::normalizedId(row.guid));
  for (const auto& id : wanted)
    if (!found.contains(ReferenceScope::normalizedId(id))) scope.noteAbsent(id);

  for (const auto& row : *rows) {
    const auto key = registryKey(row.clientGuid.value_or(""));
    // Recorded before the type is checked, so a row that fails to build is still listed; a null
    // ClientGuid is listed as "{}".
    result.clientGuids.push_back(key);
    const auto* type = registeredType(key);
    if (type == nullptr) {
      log_.error("No registered class for SubTypeGuid {} and ClientGuid {} for Item Guid {}",
                 row.subTypeGuid.value_or("(null)"), key, row.guid);
      continue;
    }
    auto inner = scope.enter(row.guid);
    // A build past its count cannot make any of the rest: said once, by the scope.
    if (!inner && scope.exhausted()) break;
    if (!inner) {
      log_.error("Failed to create client item for registered class {}", key);
      continue;
    }
    const auto xml = row.xml.value_or("");
    auto built = type->instanceFromXmlString(xml, *inner);
    // A database error from a nested load discards the contracts built so far, since a partial
    // list would look complete to the caller.
    if (!built) return std::unexpected(std::move(built.error()));
    if (!*built) {
      log_.error("Failed to create client item for registered class {}", key);
      continue;
    }
    result.instances.push_back(std::move(*built));
    result.xmlStrings.push_back(xml);
  }
  return result;
}

}  // namespace qel
