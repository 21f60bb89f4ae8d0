#pragma once

#include <concepts>
#include <optional>
#include <string>

#include "base/config/util/Uuid.h"

namespace zv {

// What the contract layer reads of any client item, stored or as the server sends it: its id,
// its contract class, type and subtype, and its XML.
template <typename T>
concept ClientItemProtocol = requires(const T& item) {
  { item.itemId } -> std::convertible_to<Uuid>;
  { item.clientClassId } -> std::convertible_to<std::optional<Uuid>>;
  { item.typeId } -> std::convertible_to<std::optional<Uuid>>;
  { item.subtypeId } -> std::convertible_to<std::optional<Uuid>>;
  { item.xml } -> std::convertible_to<std::optional<std::string>>;
};

}  // namespace zv
