/*
 * Carries a full client item between the server's JSON and the struct. Writing and reading share
 * the key names below, so both directions change together. Reading takes the two required values
 * first, then the optional ones, and stops at the first error, so a caller gets a whole item or
 * none.
 */
#include "zvcored/clientitems/ClientItem2.h"

#include "base/config/util/StringHelpers.h"
#include "base/contracts/DataContract.h"
#include "zvcored/clientitems/ClientItemProtocol.h"
#include "zvcored/clientitems/WireFields.h"

namespace zv {
namespace {

// Holds this type to the same concept as ClientItem, so a change that breaks it stops the build.
static_assert(ClientItemProtocol<ClientItem2>);

constexpr std::string_view kClientClassId = "ClientClassId";
constexpr std::string_view kHash = "Hash";
constexpr std::string_view kItemId = "ItemId";
// Capital T, unlike the field subtypeId; JSON keys are compared with case.
constexpr std::string_view kSubTypeId = "SubTypeId";
constexpr std::string_view kTypeId = "TypeId";
constexpr std::string_view kXml = "Xml";
constexpr std::string_view kDetachedSignatures = "DetachedSignatures";

// Upper case, where ClientItem's description prints lower case.
std::optional<std::string> uuidText(const std::optional<Uuid>& id) {
  return id ? std::optional(id->uuidString()) : std::nullopt;
}

}  // namespace

// Built once, on the first call, so the returned reference stays valid.
const std::string& ClientItem2::typeNamespace() {
  static const std::string text = DataContract::agentNamespaceUrl("ClientItems/:ClientItem2");
  return text;
}

nlohmann::ordered_json ClientItem2::toJson() const {
  // The ordered type keeps the order of insertion; a plain nlohmann::json would sort the keys and
  // put "DetachedSignatures" before "Hash".
  nlohmann::ordered_json json;
  json[kDataContractTypeKey] = typeNamespace();
  if (clientClassId) json[kClientClassId] = clientClassId->uuidString();
  json[kHash] = hash;
  json[kItemId] = itemId.uuidString();
  if (subtypeId) json[kSubTypeId] = subtypeId->uuidString();
  if (typeId) json[kTypeId] = typeId->uuidString();
  if (xml) json[kXml] = *xml;
  if (detachedSignatures) json[kDetachedSignatures] = *detachedSignatures;
  return json;
}

std::expected<ClientItem2, JsonDecodingError> ClientItem2::fromJson(const nlohmann::json& json) {
  // Filled step by step, but handed out only at the end: an error drops what was read so far.
  ClientItem2 item;
  auto itemId = JsonFields::uuid(json, kItemId);
  if (!itemId) return std::unexpected(itemId.error());
  item.itemId = *itemId;
  auto hash = JsonFields::string(json, kHash);
  if (!hash) return std::unexpected(hash.error());
  item.hash = std::move(*hash);
  for (const auto& [key, field] :
       {std::pair{kClientClassId, &item.clientClassId}, std::pair{kTypeId, &item.typeId},
        std::pair{kSubTypeId, &item.subtypeId}}) {
    // A missing or null key gives an empty optional, which is a success; only an error ends the
    // decoding.
    auto value = WireFields::optionalUuid(json, key);
    if (!value) return std::unexpected(value.error());
    *field = *value;
  }
  auto xml = WireFields::optionalString(json, kXml);
  if (!xml) return std::unexpected(xml.error());
  item.xml = std::move(*xml);
  auto signatures = WireFields::optionalStrings(json, kDetachedSignatures);
  if (!signatures) return std::unexpected(signatures.error());
  item.detachedSignatures = std::move(*signatures);
  return item;
}

std::string ClientItem2::description() const {
  PropertiesDescription properties;
  properties.add("namespace", typeNamespace())
      .add("itemId", itemId.uuidString())
      .add("clientClassId", uuidText(clientClassId))
      .add("typeId", uuidText(typeId))
      .add("subtypeId", uuidText(subtypeId))
      .add("xml", xml)
      .add("hash", hash);
  // Only the count is shown: three signatures print as "3 texts".
  if (detachedSignatures)
    properties.add("detachedSignatures", std::to_string(detachedSignatures->size()) + " texts");
  return "Client Item 2\n" + properties.text();
}

}  // namespace zv
