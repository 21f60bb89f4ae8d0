/*
 * Keeps shared objects for the whole process and hands them out by string key. A registration
 * stores an untyped pointer together with its type, and a lookup returns the pointer only when the
 * type asked for is the same, which is what makes the header templates' casts back to the
 * interface valid. Lookup declarations are gathered separately, during static initialisation, and
 * lookups() matches them against the registered services. No function here holds two of the three
 * mutexes at once.
 */
#include "enforcement/policy/services/ServiceContainer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <utility>

#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/log/QelLogCategories.h"

namespace qel {
namespace {

struct Entry {
  // Compared with the type a lookup asks for, since the void pointer beside it no longer tells
  // what it points to.
  std::type_index type;
  std::shared_ptr<const void> object;
};

// Both maps are made on first use, under their lock, in the call that first needs them.
struct Services {
  std::mutex mutex;
  std::optional<std::map<std::string, Entry>> map;
};
struct ServiceTypes {
  std::mutex mutex;
  std::optional<std::map<std::string, std::map<std::string, Entry>>> map;
};

// The lookups the program's code makes, declared as it starts.
struct DeclaredLookups {
  std::mutex mutex;
  std::map<std::string, ServiceContainer::Need> needs;
};

// A function-local static, because declareLookup() is called from static initialisers in other
// source files, whose order against this one is not fixed; the first call builds it.
DeclaredLookups& declaredLookups() {
  static DeclaredLookups value;
  return value;
}

const platform::Logger& servicesLog() {
  static const platform::Logger log = qelLogger(LogCategory::services);
  return log;
}

Services& services() {
  static Services value;
  return value;
}

ServiceTypes& serviceTypes() {
  static ServiceTypes value;
  return value;
}

// The caller must hold the container's mutex, as the check and the creation are separate steps.
void ensureServiceContainer(Services& container) {
  if (container.map) return;
  logMessage(kLogTrace, stdout, "Creating services container");
  container.map.emplace();
}

void ensureServiceTypeContainer(ServiceTypes& container) {
  if (container.map) return;
  logMessage(kLogTrace, stdout, "Creating service types container");
  container.map.emplace();
}

std::map<std::string, Entry>& getServiceTypeContainerForKey(ServiceTypes& container,
                                                            const std::string& key) {
  ensureServiceTypeContainer(container);
  auto found = container.map->find(key);
  if (found != container.map->end()) return found->second;
  logMessage(kLogTrace, stdout, "Creating keyed service types container with key '{}'.", key);
  return (*container.map)[key];
}

}  // namespace

std::string ServiceContainer::typeName(const std::type_info& type) {
  int status = 0;
  // The buffer comes from malloc, hence the free below, which accepts null too; when demangling
  // fails, the mangled name is used.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  return name;
}

void ServiceContainer::storeService(std::string key, std::type_index type,
                                    std::shared_ptr<const void> object,
                                    std::optional<std::string> className) {
  auto& container = services();
  // The service it replaces goes after the lock: its destructor may stop threads that are
  // waiting to look a service up.
  std::shared_ptr<const void> replaced;
  std::lock_guard lock(container.mutex);
  ensureServiceContainer(container);
  if (className)
    logMessage(kLogTrace, stdout, "Registered service '{}' with key '{}'.", *className, key);
  else
    logMessage(kLogTrace, stdout, "Registered service '{}'.", key);
  // An existing entry is left untouched by try_emplace, so the type is set again below: a key
  // registered for one interface and then for another answers only to the second.
  auto& entry = container.map->try_emplace(std::move(key), Entry{type, nullptr}).first->second;
  entry.type = type;
  replaced = std::exchange(entry.object, std::move(object));
}

// A service stored as null, or under this key with another type, counts as missing. The pointer
// returned shares ownership, so the service outlives a replacement for as long as the caller keeps
// it.
std::shared_ptr<void> ServiceContainer::findService(const std::string& key, std::type_index type,
                                                    Need need) {
  std::shared_ptr<void> service;
  {
    auto& container = services();
    std::lock_guard lock(container.mutex);
    if (container.map) {
      const auto found = container.map->find(key);
      if (found != container.map->end() && found->second.type == type)
        service = std::const_pointer_cast<void>(found->second.object);
    }
  }
  if (!service && need == Need::required)
    servicesLog().fault("Required service '{}' is not registered in this process.", key);
  return service;
}

std::string ServiceContainer::declareLookup(std::string name, Need need) {
  auto& declared = declaredLookups();
  std::lock_guard lock(declared.mutex);
  // The name is copied into the map, not moved, because it is still to be returned. Required wins
  // in either order: the next line raises an earlier optional, and a later optional changes
  // nothing.
  auto [entry, added] = declared.needs.try_emplace(name, need);
  if (!added && need == Need::required) entry->second = Need::required;
  return name;
}

std::vector<ServiceContainer::Lookup> ServiceContainer::lookups() {
  std::map<std::string, Need> needs;
  {
    auto& declared = declaredLookups();
    std::lock_guard lock(declared.mutex);
    needs = declared.needs;
  }
  std::vector<Lookup> list;
  auto& container = services();
  std::lock_guard lock(container.mutex);
  // Only the name is matched, not the type, so a key registered for another interface also shows
  // as registered. The list is sorted by name.
  for (const auto& [name, need] : needs) {
    bool registered = false;
    if (container.map)
      if (const auto found = container.map->find(name); found != container.map->end())
        registered = found->second.object != nullptr;
    list.push_back({name, need, registered});
  }
  return list;
}

// The key picks an inner map and the managed type's name picks the entry in it, so one key can
// serve several managed types.
void ServiceContainer::storeServiceType(std::string key, std::string managed, std::type_index type,
                                        const std::string& typeName,
                                        std::shared_ptr<const void> object) {
  auto& container = serviceTypes();
  std::shared_ptr<const void> replaced;  // destroyed after the lock, as above
  std::lock_guard lock(container.mutex);
  auto& inner = getServiceTypeContainerForKey(container, key);
  logMessage(kLogTrace, stdout, "Registered service type '{}' with key '{}' to manage '{}'.",
             typeName, key, managed);
  auto& entry = inner.try_emplace(std::move(managed), Entry{type, nullptr}).first->second;
  entry.type = type;
  replaced = std::exchange(entry.object, std::move(object));
}

std::shared_ptr<const void> ServiceContainer::findServiceType(const std::string& key,
                                                              const std::string& managed,
                                                              std::type_index type) {
  auto& container = serviceTypes();
  std::lock_guard lock(container.mutex);
  // Checked without getServiceTypeContainerForKey(), which would create an empty map for the key.
  // Only an unknown key is logged; a known key with no entry for the managed type, or one of
  // another service type, gives null silently.
  const bool known = container.map && container.map->contains(key);
  if (!known) {
    logMessage(kLogWarning, stderr,
               "Unable to locate a service type with key '{}' for managing '{}' within container.",
               key, managed);
    return nullptr;
  }
  const auto& inner = container.map->at(key);
  const auto found = inner.find(managed);
  if (found == inner.end() || found->second.type != type) return nullptr;
  return found->second.object;
}

}  // namespace qel
