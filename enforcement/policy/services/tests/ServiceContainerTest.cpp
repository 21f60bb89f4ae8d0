#include <gtest/gtest.h>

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

}  // namespace
