#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/JsonDecoding.h"

namespace zv {

// A client item as the server sends it in full: its XML, the server's hash of it (a version
// mark, compared as text) and any detached signatures the server adds.
struct ClientItem2 {
  Uuid itemId;
  std::optional<Uuid> clientClassId;
  std::optional<Uuid> typeId;
  std::optional<Uuid> subtypeId;
  std::optional<std::string> xml;
  std::string hash;
  std::optional<std::vector<std::string>> detachedSignatures;

  // The agent data-contract namespace followed by "ClientItems/:ClientItem2"; written as
  // "$type", never read.
  static const std::string& typeNamespace();
  const std::string& dataContractNamespace() const { return typeNamespace(); }

  // "$type", "ClientClassId", "Hash", "ItemId", "SubTypeId", "TypeId", "Xml",
  // "DetachedSignatures" in that order; absent values are left out, never null.
  nlohmann::ordered_json toJson() const;
  // "ItemId" and "Hash" are required; the other keys may be missing or null.
  static std::expected<ClientItem2, JsonDecodingError> fromJson(const nlohmann::json& json);

  // "Client Item 2" and one line per present field.
  std::string description() const;

  friend bool operator==(const ClientItem2&, const ClientItem2&) = default;
};

}  // namespace zv
