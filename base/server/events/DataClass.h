#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/config/util/Uuid.h"

namespace zv {

// A table of rows that an inventory event carries for a resource, as the management server
// names it. Written in events in plain form: the GUID without braces.
struct DataClass {
  Uuid rawValue;

  explicit DataClass(Uuid value) : rawValue(value) {}
  // For the constant texts of the catalogues: a text that is no GUID stops the process.
  explicit DataClass(std::string_view text) : rawValue(uuidLiteral(text)) {}

  std::string description() const { return rawValue.uuidString(); }
  friend bool operator==(const DataClass&, const DataClass&) = default;

  static const DataClass& hash();
  static const DataClass& applicationControlAction();
  static const DataClass& applicationJustifyAction();
};

}  // namespace zv

template <>
struct std::hash<zv::DataClass> {
  size_t operator()(const zv::DataClass& dataClass) const noexcept {
    return std::hash<zv::Uuid>()(dataClass.rawValue);
  }
};
