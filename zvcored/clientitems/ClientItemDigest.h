#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "base/config/util/Uuid.h"
#include "base/contracts/model/JsonDecoding.h"

namespace zv {

// The short form of a client item by which the agent decides what it must fetch: the item's id
// and the server's current hash of it.
struct ClientItemDigest {
  Uuid itemId;
  std::string hash;

  // The agent data-contract namespace followed by "ClientItems/:ClientItemDigest"; written as
  // "$type", never read.
  static const std::string& typeNamespace();
  const std::string& dataContractNamespace() const { return typeNamespace(); }

  // "$type", "ItemId" and "Hash", in that order.
  nlohmann::ordered_json toJson() const;
  // "ItemId" and "Hash" are required; other keys are ignored.
  static std::expected<ClientItemDigest, JsonDecodingError> fromJson(const nlohmann::json& json);

  // "Client Item Digest" and one line per field.
  std::string description() const;

  friend bool operator==(const ClientItemDigest&, const ClientItemDigest&) = default;
};

}  // namespace zv
