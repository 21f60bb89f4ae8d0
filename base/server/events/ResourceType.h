#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/config/util/Uuid.h"

namespace zv {

// What a resource of an inventory event is, or what kind of key identifies it, as the
// management server names it. Written in events in braced form: "{" + GUID + "}".
struct ResourceType {
  Uuid rawValue;

  explicit ResourceType(Uuid value) : rawValue(value) {}
  // Braces around the GUID are optional; nothing when the rest is no GUID.
  static std::optional<ResourceType> fromText(std::string_view text);

  std::string description() const { return rawValue.guidString(); }
  friend bool operator==(const ResourceType&, const ResourceType&) = default;

  static const ResourceType& computer();
  static const ResourceType& file();
  static const ResourceType& hash();
  static const ResourceType& user();
  static const ResourceType& localUser();
  static const ResourceType& localUserGroup();
  static const ResourceType& wellKnownPrincipal();

  struct GlobalAccountDetails {
    static const ResourceType& sid();
    static const ResourceType& domainRid();
  };
  struct GlobalWindowsUsers {
    static const ResourceType& userIdDomain();
    static const ResourceType& userIdDomain_keyed();
  };
};

}  // namespace zv

template <>
struct std::hash<zv::ResourceType> {
  size_t operator()(const zv::ResourceType& type) const noexcept {
    return std::hash<zv::Uuid>()(type.rawValue);
  }
};
