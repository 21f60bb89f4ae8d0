#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "testing/support/TempDir.h"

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

// The container is process-wide: this test owns it from its first use on.
TEST(ServiceContainerTest, LooksServicesUpByTypeAndKey) {
  qel::configureLogMessageForTesting({"qeld", "--nosyslog"});
  testing_support::TempDir dir;
  std::FILE* err = std::freopen((dir / "stderr").c_str(), "w", stderr);
  ASSERT_NE(err, nullptr);
  // Before anything is registered: the warning line, and nothing.
  EXPECT_EQ(qel::ServiceContainer::getService<JitManaging>(), nullptr);
  EXPECT_EQ(qel::ServiceContainer::getServiceWithKey<Queue>("queue"), nullptr);
  std::fflush(stderr);
  const auto warnings = testing_support::readFile(dir / "stderr");
  EXPECT_NE(warnings.find("Unable to locate a service of type"), std::string::npos);
  EXPECT_NE(warnings.find("Unable to locate a service with key 'queue' within container."),
            std::string::npos);

  auto manager = std::make_shared<FakeJitManager>();
  qel::ServiceContainer::registerService<JitManaging>(manager);
  auto queue = std::make_shared<Queue>();
  qel::ServiceContainer::registerService(queue, "notifications");
  EXPECT_EQ(qel::ServiceContainer::getService<JitManaging>(), manager);
  EXPECT_EQ(qel::ServiceContainer::getService<JitManaging>()->groups(), 3);
  EXPECT_EQ(qel::ServiceContainer::getServiceWithKey<Queue>("notifications"), queue);
  // A miss in an existing map is silent; a key of another type gives nothing.
  EXPECT_EQ(qel::ServiceContainer::getService<Unregistered>(), nullptr);
  EXPECT_EQ(qel::ServiceContainer::getServiceWithKey<JitManaging>("notifications"), nullptr);
  // A later registration replaces the earlier one.
  auto other = std::make_shared<FakeJitManager>();
  qel::ServiceContainer::registerService<JitManaging>(other);
  EXPECT_EQ(qel::ServiceContainer::getService<JitManaging>(), other);

  EXPECT_EQ((qel::ServiceContainer::getServiceTypeWithKey<ManagedThing, ThingType>("k")), nullptr);
  auto type = std::make_shared<const ThingType>(ThingType{"x"});
  qel::ServiceContainer::registerServiceType<ManagedThing>(type, "k");
  EXPECT_EQ((qel::ServiceContainer::getServiceTypeWithKey<ManagedThing, ThingType>("k")), type);
  EXPECT_EQ((qel::ServiceContainer::getServiceTypeWithKey<Queue, ThingType>("k")), nullptr);
  std::fflush(stderr);
  EXPECT_NE(testing_support::readFile(dir / "stderr")
                .find("Unable to locate a service type with key 'k' for managing"),
            std::string::npos);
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
