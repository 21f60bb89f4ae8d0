#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "enforcement/policy/services/ServiceContainer.h"
#include "testing/support/TestRoot.h"

namespace {

struct JitManaging {
  virtual ~JitManaging() = default;
  virtual int groups() const = 0;
};
struct FakeJitManager : JitManaging {
  int groups() const override { return 3; }
};
struct Unregistered {};
struct Queue {
  int pending = 0;
};
struct ManagedThing {};
struct ThingType {
  std::string name;
};

constexpr std::string_view kQueueKey = "notifications";

// The container is process-wide: this test owns it from its first use on.
TEST(ServiceContainerTest, LooksServicesUpByTypeAndKey) {
  testing_support::LogCapture log;
  const auto missing = [&](std::string_view name) {
    return log->contains(
        fmt::format("Required service '{}' is not registered in this process.", name));
  };
  const auto jitName = qel::ServiceContainer::typeName(typeid(JitManaging));
  // Before anything is registered: nothing, and a fault line for what was required.
  EXPECT_EQ(qel::ServiceContainer::getService<JitManaging>(), nullptr);
  EXPECT_TRUE(missing(jitName));
  EXPECT_EQ((qel::ServiceContainer::getServiceWithKey<Queue, kQueueKey>()), nullptr);
  EXPECT_TRUE(missing(kQueueKey));
  EXPECT_EQ(qel::ServiceContainer::optionalService<Unregistered>(), nullptr);
  EXPECT_FALSE(missing(qel::ServiceContainer::typeName(typeid(Unregistered))));

  auto manager = std::make_shared<FakeJitManager>();
  qel::ServiceContainer::registerService<JitManaging>(manager);
  auto queue = std::make_shared<Queue>();
  qel::ServiceContainer::registerService(queue, kQueueKey);
  log->clear();
  EXPECT_EQ(qel::ServiceContainer::getService<JitManaging>(), manager);
  EXPECT_EQ(qel::ServiceContainer::getService<JitManaging>()->groups(), 3);
  EXPECT_EQ((qel::ServiceContainer::getServiceWithKey<Queue, kQueueKey>()), queue);
  EXPECT_TRUE(log->lines().empty());
  // A key of another type gives nothing.
  EXPECT_EQ(qel::ServiceContainer::getServiceWithKey<JitManaging>(kQueueKey), nullptr);
  // A later registration replaces the earlier one.
  auto other = std::make_shared<FakeJitManager>();
  qel::ServiceContainer::registerService<JitManaging>(other);
  EXPECT_EQ(qel::ServiceContainer::getService<JitManaging>(), other);

  EXPECT_EQ((qel::ServiceContainer::getServiceTypeWithKey<ManagedThing, ThingType>("k")), nullptr);
  auto type = std::make_shared<const ThingType>(ThingType{"x"});
  qel::ServiceContainer::registerServiceType<ManagedThing>(type, "k");
  EXPECT_EQ((qel::ServiceContainer::getServiceTypeWithKey<ManagedThing, ThingType>("k")), type);
  EXPECT_EQ((qel::ServiceContainer::getServiceTypeWithKey<Queue, ThingType>("k")), nullptr);
}

// Every lookup in the program's code is known from its start, whether it ran or not: this
// program looks up Looked (required) and Optional (optional) only below, after the listing.
struct Looked {};
struct Optional {};
[[maybe_unused]] void looksUp() {
  qel::ServiceContainer::getService<Looked>();
  qel::ServiceContainer::optionalService<Optional>();
  qel::ServiceContainer::optionalService<Looked>();
}

TEST(ServiceContainerTest, EveryLookupOfTheProgramIsListedFromItsStart) {
  const auto find = [](const std::type_info& type) {
    const auto name = qel::ServiceContainer::typeName(type);
    for (const auto& lookup : qel::ServiceContainer::lookups())
      if (lookup.name == name) return std::optional(lookup);
    return std::optional<qel::ServiceContainer::Lookup>();
  };
  using Need = qel::ServiceContainer::Need;
  ASSERT_TRUE(find(typeid(Looked)));
  EXPECT_EQ(find(typeid(Looked))->need, Need::required) << "required wins";
  EXPECT_FALSE(find(typeid(Looked))->registered);
  ASSERT_TRUE(find(typeid(Optional)));
  EXPECT_EQ(find(typeid(Optional))->need, Need::optional);
  qel::ServiceContainer::registerService(std::make_shared<Optional>());
  EXPECT_TRUE(find(typeid(Optional))->registered);
  qel::ServiceContainer::registerService<Optional>(nullptr);
  EXPECT_FALSE(find(typeid(Optional))->registered);
  EXPECT_FALSE(find(typeid(ManagedThing))) << "never looked up";
}

// A service going away may look others up while it stops (an execution controller stopping the
// launch client whose threads are in the middle of an evaluation): replacing it must not hold
// the container's lock while it is destroyed.
struct LooksUpWhenDestroyed {
  explicit LooksUpWhenDestroyed(std::shared_ptr<std::atomic<bool>> found)
      : found(std::move(found)) {}
  ~LooksUpWhenDestroyed() { *found = qel::ServiceContainer::getService<JitManaging>() != nullptr; }
  std::shared_ptr<std::atomic<bool>> found;
};

TEST(ServiceContainerTest, AReplacedServiceIsDestroyedOutsideTheContainersLock) {
  qel::ServiceContainer::registerService<JitManaging>(std::make_shared<FakeJitManager>());
  auto found = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  std::thread([found, done] {
    qel::ServiceContainer::registerService(std::make_shared<LooksUpWhenDestroyed>(found));
    qel::ServiceContainer::registerService(
        std::make_shared<LooksUpWhenDestroyed>(std::make_shared<std::atomic<bool>>(false)));
    done->set_value();
  }).detach();
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "replacing a service deadlocked on the container's lock";
  EXPECT_TRUE(*found);
}

}  // namespace
