/*
 * Looks up a registration under the map lock, then runs its recipe outside that lock, so a recipe
 * can resolve other keys.
 */
#include "base/config/util/DependencyContainer.h"

namespace zv {

std::shared_ptr<void> DependencyContainer::resolveErased(std::string_view key,
                                                         const std::type_info& type) {
  // Shared ownership keeps this registration alive if its key is registered again meanwhile.
  std::shared_ptr<Registration> registration;
  {
    std::lock_guard lock(mutex_);
    const auto found = registrations_.find(key);
    if (found == registrations_.end())
      throw std::logic_error("nothing is registered under \"" + std::string(key) + "\"");
    registration = found->second;
  }
  if (registration->type != std::type_index(type))
    throw std::logic_error("\"" + std::string(key) + "\" is registered with another type");
  if (registration->lifetime == Lifetime::newEachTime) return registration->recipe();
  std::lock_guard build(registration->buildMutex);
  // If the recipe throws, the instance stays empty and the next call tries again.
  if (!registration->instance) registration->instance = registration->recipe();
  return registration->instance;
}

}  // namespace zv
