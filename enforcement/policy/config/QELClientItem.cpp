/*
 * Lists the items of the client item database by category, and encodes and decodes a listed item
 * for XPC. allClientItems prepares the categories, opens a session and lets listItems fill them:
 * configuration policies come from a query of their own, then the ids of all rows go through
 * TypeLoader and the contracts are sorted by the interface they implement. Errors are logged
 * rather than returned, so the caller gets whatever was gathered until then.
 */
#include "enforcement/policy/config/QELClientItem.h"

#include <cmath>

#include "enforcement/policy/config/ClientItemDatabaseSession.h"
#include "enforcement/policy/config/QELConfigurator.h"
#include "enforcement/policy/contracts/ClientItemRows.h"
#include "enforcement/policy/contracts/ContractInterfaces.h"
#include "enforcement/policy/contracts/TypeLoader.h"
#include "enforcement/policy/log/QelLogCategories.h"
#include "enforcement/policy/policies/ApplicationControlConfigPolicyContract.h"
#include "platform/root/SystemRoot.h"

namespace qel {
namespace {

constexpr std::string_view kConfigurationPolicyClientGuid = "d1ac38e2-3758-4aa0-a886-f306a8e0a993";
constexpr std::string_view kConfigurationPolicySubType = "d2472570-096b-47bb-af85-953689af6867";

// The count is taken from the epoch of Date's clock, so 1500 is one and a half seconds after it. A
// row without a date stays without one.
std::optional<QELClientItem::Date> dateOf(std::optional<std::int64_t> milliseconds) {
  if (!milliseconds) return std::nullopt;
  return QELClientItem::Date(std::chrono::duration_cast<QELClientItem::Date::duration>(
      std::chrono::milliseconds(*milliseconds)));
}

// The tests run in order and the first match wins, so a contract with several of these interfaces
// is listed once, under the earliest. An empty result means that it has none of them, and
// listItems leaves it out.
std::string_view categoryOf(const XmlBasedContract& contract) {
  if (dynamic_cast<const IFilterContract*>(&contract)) return QELClientItemTypeFilters;
  if (dynamic_cast<const IApplicationActionContract*>(&contract)) return QELClientItemTypeActions;
  if (dynamic_cast<const IApplicationControlPolicyContract*>(&contract) ||
      dynamic_cast<const IRemoteScheduledClientCommandContract*>(&contract) ||
      dynamic_cast<const IMacAgentConfigurationContract*>(&contract))
    return QELClientItemTypePolicies;
  if (dynamic_cast<const IAgentPowershellCommandContract*>(&contract))
    return QELClientItemTypeCommands;
  if (dynamic_cast<const IProvisionedResourceContract*>(&contract))
    return QELClientItemTypeProvisionedResources;
  return {};
}

std::expected<void, zv::DatabaseError> listItems(zv::SqliteDatabase& database,
                                                 QELClientItem::Categories& categories,
                                                 const platform::Logger& log) {
  const ReferenceScope top(&database);
  auto configurations = ClientItemRows::withClientAndSubTypeGuid(
      database, kConfigurationPolicyClientGuid, kConfigurationPolicySubType);
  // Logged here and returned as success, so that allClientItems does not log it a second time. The
  // listing ends at this point, before the other items are loaded.
  if (!configurations) {
    log.error("Error fetching config policy from ClientItem database: {}",
              configurations.error().description());
    return {};
  }
  for (const auto& row : *configurations) {
    const auto scope = top.enter(row.guid);
    // A row for which no scope can be entered is skipped, and the listing goes on.
    if (!scope) continue;
    auto built =
        buildContract<ApplicationControlConfigPolicyContract>(row.xml.value_or(""), *scope);
    // An error ends the whole listing, whereas a build that succeeds without a contract only
    // leaves out its row.
    if (!built) return std::unexpected(built.error());
    if (*built)
      categories[std::string(QELClientItemTypePolicies)].push_back(
          {(*built)->Name, dateOf(row.lastModified), (*built)->ItemId});
  }

  auto rows = ClientItemRows::guidsAndLastModified(database);
  if (!rows) return std::unexpected(rows.error());
  // The loaded contracts are matched to their modification dates by id, so the dates are kept by
  // guid while the ids are collected for the loader.
  std::map<std::string, std::optional<std::int64_t>> modified;
  std::vector<std::string> ids;
  for (const auto& row : *rows) {
    modified[row.guid] = row.lastModified;
    ids.push_back(row.guid);
  }
  auto loaded = TypeLoader::sharedInstance().loadAllItemsFromArray(ids, top);
  if (!loaded) return std::unexpected(loaded.error());
  for (const auto& contract : loaded->value_or(ContractList())) {
    const auto category = categoryOf(*contract);
    if (category.empty()) continue;
    // A contract whose ItemId matches no row guid is still listed, only without a date.
    const auto found = modified.find(contract->ItemId);
    categories[std::string(category)].push_back(
        {contract->Name, found == modified.end() ? std::nullopt : dateOf(found->second),
         contract->ItemId});
  }
  return {};
}

}  // namespace

QELClientItem::Categories QELClientItem::allClientItems() {
  return allClientItems(QELConfigurator::sharedConfigurator().clientItemsDbPath(),
                        QELCurrentConfig::Options::fromSettings().busyTimeout);
}

QELClientItem::Categories QELClientItem::allClientItems(
    const std::optional<std::string>& clientItemsDbPath, std::chrono::milliseconds busyTimeout) {
  static const platform::Logger log = qelCommonLogger(LogCategory::clientItem);
  Categories categories;
  // Indexing creates each category empty, so a reader finds all the keys even when the path is
  // missing or the database cannot be read.
  for (const auto name :
       {QELClientItemTypePolicies, QELClientItemTypeActions, QELClientItemTypeCommands,
        QELClientItemTypeFilters, QELClientItemTypeProvisionedResources})
    categories[std::string(name)];
  if (!clientItemsDbPath || clientItemsDbPath->empty()) {
    log.error("Client item database path is null, no client items to list.");
    return categories;
  }
  ClientItemDatabaseSession session(platform::SystemRoot::resolve(*clientItemsDbPath), busyTimeout);
  // The connection belongs to the session, which therefore has to outlive the call of listItems.
  auto database = session.database();
  auto listed = database
                    ? listItems(**database, categories, log)
                    : std::expected<void, zv::DatabaseError>(std::unexpected(database.error()));
  // Items added before the error stay in the result, so a logged failure can come with a partly
  // filled listing.
  if (!listed)
    log.error("Client item database at path {} could not be read: {}", *clientItemsDbPath,
              listed.error().description());
  return categories;
}

}  // namespace qel

// A missing name or date is written as an explicit null. The date goes out as seconds in a double,
// so fractions survive: 1500 milliseconds become 1.5.
nlohmann::json platform::XpcCoder<qel::QELClientItem>::encode(const qel::QELClientItem& item,
                                                              XpcEncoder&) {
  nlohmann::json json = nlohmann::json::object();
  json["name"] = item.name ? nlohmann::json(*item.name) : nlohmann::json(nullptr);
  json["lastUpdated"] =
      item.lastUpdated
          ? nlohmann::json(
                std::chrono::duration<double>(item.lastUpdated->time_since_epoch()).count())
          : nlohmann::json(nullptr);
  json["itemId"] = item.itemId;
  return json;
}

// Name and date may be absent or null, which both mean none, but a value of the wrong type refuses
// the whole item. The id is required.
std::expected<qel::QELClientItem, platform::XpcError>
platform::XpcCoder<qel::QELClientItem>::decode(const nlohmann::json& json, XpcDecoder&) {
  if (!json.is_object()) return std::unexpected(invalidValue("expected a client item"));
  qel::QELClientItem item;
  const auto name = json.find("name");
  if (name != json.end() && !name->is_null()) {
    if (!name->is_string()) return std::unexpected(invalidValue("client item name is no text"));
    item.name = name->get<std::string>();
  }
  const auto date = json.find("lastUpdated");
  if (date != json.end() && !date->is_null()) {
    // Checked before the cast to Date's duration, which could not represent an infinite or
    // arbitrarily large number. A value of 1e12 seconds still passes and 2e12 does not, in either
    // direction from the epoch.
    if (!date->is_number() || !std::isfinite(date->get<double>()) ||
        std::abs(date->get<double>()) > 1e12)
      return std::unexpected(invalidValue("client item date is no time"));
    item.lastUpdated =
        qel::QELClientItem::Date(std::chrono::duration_cast<qel::QELClientItem::Date::duration>(
            std::chrono::duration<double>(date->get<double>())));
  }
  const auto id = json.find("itemId");
  if (id == json.end() || !id->is_string())
    return std::unexpected(invalidValue("client item id is no text"));
  item.itemId = id->get<std::string>();
  return item;
}
