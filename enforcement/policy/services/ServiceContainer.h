#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace qel {

// The process-wide registry of shared service objects that the enforcement service fills at
// start-up and that the framework's classes look services up in: by the interface type they
// were registered under, or by a string key; and of service types, by key and the type they
// manage. Entries are never removed; a registration replaces an earlier one of the same key.
// Each map has its own lock.
//
// Every lookup in the program's code declares itself when the program starts, as required or
// optional, so that the program can see at start-up whether it registered what its code will
// ask for (lookups()). A required lookup that finds nothing logs a fault line: the program
// forgot a registration. An optional one is silent; its caller says what the absence means.
class ServiceContainer {
 public:
  enum class Need { required, optional };
  struct Lookup {
    std::string name;  // the interface's name, or the key of a keyed lookup
    Need need = Need::required;
    bool registered = false;  // a service (not null) is registered under it now
  };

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
  // The service registered under the interface, which the program must have registered: none,
  // and a fault line, when it did not.
  template <typename Interface>
  static std::shared_ptr<Interface> getService() {
    static_cast<void>(&Declared<Interface, Need::required>::name);
    return std::static_pointer_cast<Interface>(
        findService(nameOf<Interface>(), std::type_index(typeid(Interface)), Need::required));
  }
  // The same for a service that some programs run without: none, silently, when it is absent.
  template <typename Interface>
  static std::shared_ptr<Interface> optionalService() {
    static_cast<void>(&Declared<Interface, Need::optional>::name);
    return std::static_pointer_cast<Interface>(
        findService(nameOf<Interface>(), std::type_index(typeid(Interface)), Need::optional));
  }
  // The service under the key, a constant of the program's, when it was registered as that
  // interface; required like getService().
  template <typename Interface, const std::string_view& Key>
  static std::shared_ptr<Interface> getServiceWithKey() {
    static_cast<void>(&DeclaredKey<Key>::name);
    return getServiceWithKey<Interface>(Key);
  }
  // A keyed lookup whose key is only known at run time; it is not declared.
  template <typename Interface>
  static std::shared_ptr<Interface> getServiceWithKey(std::string_view key) {
    return std::static_pointer_cast<Interface>(
        findService(std::string(key), std::type_index(typeid(Interface)), Need::required));
  }

  // Every lookup the program's code makes, with whether a service is registered for it now;
  // a name looked up both ways counts as required.
  static std::vector<Lookup> lookups();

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
  static std::string declareLookup(std::string name, Need need);
  // The interface's name, made at its first lookup: lookups run at every launch, and the name
  // is demangled once.
  template <typename Interface>
  static const std::string& nameOf() {
    static const std::string name = typeName(typeid(Interface));
    return name;
  }
  // One per interface and need that the program's code looks up, made when the program starts.
  template <typename Interface, Need N>
  struct Declared {
    static inline const std::string name = declareLookup(typeName(typeid(Interface)), N);
  };
  template <const std::string_view& Key>
  struct DeclaredKey {
    static inline const std::string name = declareLookup(std::string(Key), Need::required);
  };
  static void storeService(std::string key, std::type_index type,
                           std::shared_ptr<const void> object,
                           std::optional<std::string> className);
  static std::shared_ptr<void> findService(const std::string& key, std::type_index type, Need need);
  static void storeServiceType(std::string key, std::string managed, std::type_index type,
                               const std::string& typeName, std::shared_ptr<const void> object);
  static std::shared_ptr<const void> findServiceType(const std::string& key,
                                                     const std::string& managed,
                                                     std::type_index type);
};

}  // namespace qel
