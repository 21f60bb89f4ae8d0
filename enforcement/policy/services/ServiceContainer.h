#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

namespace qel {

// The process-wide registry of shared service objects that the enforcement service fills at
// start-up and that the framework's classes look services up in: by the interface type they
// were registered under, or by a string key; and of service types, by key and the type they
// manage. Entries are never removed; a registration replaces an earlier one of the same key.
// Each map has its own lock.
class ServiceContainer {
 public:
  template <typename Interface>
  static void registerService(std::shared_ptr<Interface> service) {
    storeService(typeName(typeid(Interface)), std::type_index(typeid(Interface)), service,
                 std::nullopt);
  }
  template <typename Interface>
  static void registerService(std::shared_ptr<Interface> service, std::string_view key) {
    storeService(std::string(key), std::type_index(typeid(Interface)), service,
                 typeName(typeid(Interface)));
  }
  // The service registered under the interface, or none.
  template <typename Interface>
  static std::shared_ptr<Interface> getService() {
    return std::static_pointer_cast<Interface>(findService(
        typeName(typeid(Interface)), std::type_index(typeid(Interface)), /*byType=*/true));
  }
  // The service under the key when it was registered as that interface, or none.
  template <typename Interface>
  static std::shared_ptr<Interface> getServiceWithKey(std::string_view key) {
    return std::static_pointer_cast<Interface>(
        findService(std::string(key), std::type_index(typeid(Interface)), /*byType=*/false));
  }

  template <typename Managed, typename ServiceType>
  static void registerServiceType(std::shared_ptr<const ServiceType> type, std::string_view key) {
    storeServiceType(std::string(key), typeName(typeid(Managed)),
                     std::type_index(typeid(ServiceType)), typeName(typeid(ServiceType)), type);
  }
  template <typename Managed, typename ServiceType>
  static std::shared_ptr<const ServiceType> getServiceTypeWithKey(std::string_view key) {
    return std::static_pointer_cast<const ServiceType>(findServiceType(
        std::string(key), typeName(typeid(Managed)), std::type_index(typeid(ServiceType))));
  }

  // The service type registered under the key for the managed type given at run time.
  template <typename ServiceType>
  static std::shared_ptr<const ServiceType> getServiceTypeWithKey(std::string_view key,
                                                                  const std::type_info& managed) {
    return std::static_pointer_cast<const ServiceType>(
        findServiceType(std::string(key), typeName(managed), std::type_index(typeid(ServiceType))));
  }

  // The readable name of a type, as the log lines show it.
  static std::string typeName(const std::type_info& type);

 private:
  static void storeService(std::string key, std::type_index type,
                           std::shared_ptr<const void> object,
                           std::optional<std::string> className);
  static std::shared_ptr<void> findService(const std::string& key, std::type_index type,
                                           bool byType);
  static void storeServiceType(std::string key, std::string managed, std::type_index type,
                               const std::string& typeName, std::shared_ptr<const void> object);
  static std::shared_ptr<const void> findServiceType(const std::string& key,
                                                     const std::string& managed,
                                                     std::type_index type);
};

}  // namespace qel
