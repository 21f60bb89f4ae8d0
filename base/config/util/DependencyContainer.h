#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>

namespace zv {

// A daemon's registry of shared service objects, each made by its recipe when first asked for.
// A recipe may resolve the registrations it depends on, so whichever component comes first
// builds the whole chain. Safe to use from any thread: two first resolutions of one key build
// it once; resolutions of different keys do not wait for each other.
class DependencyContainer {
 public:
  enum class Lifetime {
    // Every resolution runs the recipe again.
    newEachTime,
    // The first resolution builds the instance; every later one returns it.
    onePerProcess,
    // Kept once built and handed out again (nothing clears it either).
    keptAfterFirstUse,
  };

  template <typename T>
  using Recipe = std::function<std::shared_ptr<T>()>;

  // Registering a key again replaces its recipe and forgets its instance.
  template <typename T>
  void registerService(std::string key, Lifetime lifetime, Recipe<T> recipe) {
    auto registration = std::make_shared<Registration>(
        std::type_index(typeid(T)), lifetime,
        [recipe = std::move(recipe)]() -> std::shared_ptr<void> { return recipe(); });
    std::lock_guard lock(mutex_);
    registrations_[std::move(key)] = std::move(registration);
  }

  // Throws std::logic_error for a key that was never registered or a type that is not the
  // registered one: both are mistakes in the program.
  template <typename T>
  std::shared_ptr<T> resolve(std::string_view key) {
    return std::static_pointer_cast<T>(resolveErased(key, typeid(T)));
  }

 private:
  struct Registration {
    Registration(std::type_index type, Lifetime lifetime, Recipe<void> recipe)
        : type(type), lifetime(lifetime), recipe(std::move(recipe)) {}
    const std::type_index type;
    const Lifetime lifetime;
    const Recipe<void> recipe;
    std::mutex buildMutex;
    std::shared_ptr<void> instance;
  };

  std::shared_ptr<void> resolveErased(std::string_view key, const std::type_info& type);

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Registration>, std::less<>> registrations_;
};

}  // namespace zv
