/*
 * Turns the agent configuration's JSON into the values of one reload. fromJson lets RawConfig
 * check the object, drops the members it reports as wrongly typed from a copy, and reads the rest
 * through small readers that return nothing for an absent, null or unsuitable value. What such an
 * empty reading means is decided member by member: stay unset, take a default, or keep the
 * previous value.
 */
#include "enforcement/policy/config/ConfigurationValues.h"

#include "base/config/names/Constants.h"
#include "base/config/settings/JsonMembers.h"
#include "base/config/settings/RawConfig.h"
#include "base/contracts/model/ContractValues.h"
#include "enforcement/policy/contracts/ContractValues.h"
#include "enforcement/policy/log/QelLogCategories.h"

namespace qel {
namespace {

// The pointer leads into the given object, so it is valid only while that object lives unchanged.
// Null is treated as absent, which spares the readers a separate case.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

std::optional<std::string> text(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// The platform's number reading of a value: numbers as they are, Booleans as 0 or 1, and
// text leniently.
std::optional<std::int64_t> integer(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto unsignedValue = value->get<std::uint64_t>();
    return unsignedValue > static_cast<std::uint64_t>(INT64_MAX)
               ? INT64_MAX
               : static_cast<std::int64_t>(unsignedValue);
  }
  if (value->is_number_float()) {
    const double number = value->get<double>();
    // Only NaN differs from itself.
    if (!(number == number)) return 0;
    // Casting a double outside the 64-bit range is undefined, so values are clamped a little
    // inside the limits of about 9.22e18. Thus 1e19 gives INT64_MAX, while 2.9 is cut to 2 and
    // -2.9 to -2.
    if (number >= 9.2e18) return INT64_MAX;
    if (number <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_string()) return lenientInteger(value->get<std::string>());
  return std::nullopt;
}

std::optional<bool> boolean(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  // Any number other than zero is true, so 0.5 counts as true as well.
  if (value->is_number()) return value->get<double>() != 0;
  if (value->is_string()) return zv::platformBooleanValue(value->get<std::string>());
  return std::nullopt;
}

// Entries that are not text are skipped: a list of "a", 1 and "b" gives a and b. An empty array
// gives an empty list, which callers can tell from no list.
std::optional<std::vector<std::string>> texts(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> list;
  for (const auto& entry : *value)
    if (entry.is_string()) list.push_back(entry.get<std::string>());
  return list;
}

// For the debug lines only: the JSON as it stands, with the quotes around text.
std::string raw(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  return value ? value->dump() : "(null)";
}

}  // namespace

ConfigurationValues ConfigurationValues::fromJson(const nlohmann::json& file,
                                                  const ConfigurationValues& previous) {
  static const platform::Logger log = qelLogger(LogCategory::configurator);
  ConfigurationValues values;
  // Without an object there are no members to read, and the plain defaults are returned without
  // consulting the previous values.
  if (!file.is_object()) return values;
  // A member of the wrong type is left at its default here too, as the daemon family leaves it,
  // and said so; values of the right type are read as this family always read them.
  zv::RawConfig::Problems problems;
  (void)zv::RawConfig::decode(file, &problems);
  // Other problems are dropped from the list here, so only wrongly typed members are logged and
  // erased below.
  std::erase_if(problems.badMembers, [](const auto& bad) { return !bad.wrongType; });
  zv::RawConfig::logProblems(zv::Constants::File::agentConfiguration, problems);
  nlohmann::json object = file;
  // Once erased, a member reads as absent even where the lenient readers here could have converted
  // its value.
  for (const auto& bad : problems.badMembers) object.erase(bad.member);
  values.machineId = text(object, "agentId");
  values.serverId = text(object, "platformId");
  if (const auto date = text(object, "clientItemsLastUpdated"))
    values.lastUpdated = zv::JsonMembers::parseInternetDate(*date);
  values.enabledPolicyGuids = texts(object, "enabledPolicies");
  values.baseUrl = text(object, "baseUrl");
  values.jitAdminPrivilegesOneTimeApprovalDurationSeconds =
      integer(object, "jitAdminPrivilegesOneTimeApprovalDurationSeconds")
          .value_or(previous.jitAdminPrivilegesOneTimeApprovalDurationSeconds);
  values.showMenuBarIcon = boolean(object, "showMenuBarIcon").value_or(false);
  values.loginProcessingDelayS = static_cast<std::int32_t>(
      integer(object, "loginProcessingDelaySeconds").value_or(kDefaultLoginProcessingDelaySeconds));
  if (const auto ids = texts(object, "allowedClientItemSignatureAlgorithmIds"))
    values.allowedClientItemSignatureAlgorithmIds = {ids->begin(), ids->end()};
  log.debug("AllowedClientItemSignatureAlgorithmIds = {}",
            raw(object, "allowedClientItemSignatureAlgorithmIds"));
  if (const auto id = text(object, "eventSignatureAlgorithmId"))
    values.eventSignatureAlgorithmId = zv::Uuid::parse(*id);
  log.debug("EventSignatureAlgorithmId = {}", raw(object, "eventSignatureAlgorithmId"));
  // An empty list, or one without any text entry, keeps the default, so there is at least one
  // algorithm.
  if (auto ids = texts(object, "inventoryHashAlgorithmIds"); ids && !ids->empty())
    values.inventoryHashAlgorithmIds = std::move(*ids);
  log.debug("InventoryHashAlgorithmIds = {}",
            nlohmann::json(values.inventoryHashAlgorithmIds).dump());
  values.validateServerCertificate = integer(object, "validateServerCertificate").value_or(1) != 0;
  return values;
}

}  // namespace qel
