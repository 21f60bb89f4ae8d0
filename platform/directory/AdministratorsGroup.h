#pragma once

#include <string>
#include <string_view>

namespace platform {

// Linux groups carry no security identifier, so this one table names the local group that
// grants administrator rights wherever the system speaks of the administrators group: by its
// well-known identifier and by the record name that policies and control calls use.
struct AdministratorsGroup {
  static constexpr std::string_view kSecurityIdentifier = "S-1-5-32-544";
  static constexpr std::string_view kRecordName = "admin";
  // The further record name the group carries, which marks it as built in.
  static constexpr std::string_view kBuiltInRecordName = "BUILTIN\\Administrators";

  // The local group's name (the "administratorsGroup" setting, "sudo" by default).
  static std::string localName();
  // The local name a group name stands for: the administrators group for "admin", any other
  // name itself.
  static std::string localNameFor(std::string_view name);
  // Whether the name stands for the administrators group: its record name or its local name.
  static bool isNamed(std::string_view name);
};

}  // namespace platform
