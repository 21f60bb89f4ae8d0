/*
 * Turns a digest into JSON, back from JSON and into readable text, with the writer and the reader
 * sharing the same key constants.
 */
#include "zvcored/clientitems/ClientItemDigest.h"

#include "base/config/util/StringHelpers.h"
#include "base/contracts/DataContract.h"

namespace zv {
namespace {

constexpr std::string_view kDigestItemId = "ItemId";
constexpr std::string_view kDigestHash = "Hash";

}  // namespace

const std::string& ClientItemDigest::typeNamespace() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::string text = DataContract::agentNamespaceUrl("ClientItems/:ClientItemDigest");
  return text;
}

nlohmann::ordered_json ClientItemDigest::toJson() const {
  // An ordered_json keeps insertion order; a plain json would sort the keys and put "Hash" before
  // "ItemId".
  nlohmann::ordered_json json;
  json[kDataContractTypeKey] = typeNamespace();
  json[kDigestItemId] = itemId.uuidString();
  json[kDigestHash] = hash;
  return json;
}

std::expected<ClientItemDigest, JsonDecodingError> ClientItemDigest::fromJson(
    const nlohmann::json& json) {
  auto itemId = JsonFields::uuid(json, kDigestItemId);
  // The first bad field ends the decoding, so with both wrong only the "ItemId" error is returned.
  if (!itemId) return std::unexpected(itemId.error());
  auto hash = JsonFields::string(json, kDigestHash);
  if (!hash) return std::unexpected(hash.error());
  return ClientItemDigest{*itemId, std::move(*hash)};
}

std::string ClientItemDigest::description() const {
  PropertiesDescription properties;
  properties.add("namespace", typeNamespace()).add("itemId", itemId.uuidString()).add("hash", hash);
  return "Client Item Digest\n" + properties.text();
}

}  // namespace zv
