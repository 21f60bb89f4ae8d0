#pragma once

#include <functional>
#include <string>

namespace zv {

// The name of a service that a daemon listens on and clients connect to. Case-sensitive.
struct MachServiceName {
  std::string rawValue;

  explicit MachServiceName(std::string value) : rawValue(std::move(value)) {}

  static const MachServiceName& core();
  static const MachServiceName& coreClient();
  static const MachServiceName& fileInventory();
  static const MachServiceName& localSecurity();
  static const MachServiceName& eventProcessor();
  static const MachServiceName& qelDaemon();

  friend bool operator==(const MachServiceName&, const MachServiceName&) = default;
};

}  // namespace zv

template <>
struct std::hash<zv::MachServiceName> {
  size_t operator()(const zv::MachServiceName& name) const noexcept {
    return std::hash<std::string>()(name.rawValue);
  }
};
