/*
 * Checks when the container runs a registered recipe and when it hands out an earlier object. Each
 * recipe counts its runs, so the tests compare both the pointers and the number of builds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/config/util/DependencyContainer.h"

using namespace zv;
using Lifetime = DependencyContainer::Lifetime;

namespace {

struct Service {
  explicit Service(int number) : number(number) {}
  int number;
};

struct Dependent {
  std::shared_ptr<Service> service;
};

}  // namespace

TEST(DependencyContainerTest, LifetimesDecideWhetherTheRecipeRunsAgain) {
  DependencyContainer container;
  int built = 0;
  // The three keys share one recipe and one counter and differ only in lifetime.
  for (const auto& [key, lifetime] :
       {std::pair{"each", Lifetime::newEachTime}, std::pair{"once", Lifetime::onePerProcess},
        std::pair{"kept", Lifetime::keptAfterFirstUse}})
    container.registerService<Service>(key, lifetime,
                                       [&] { return std::make_shared<Service>(++built); });

  EXPECT_NE(container.resolve<Service>("each"), container.resolve<Service>("each"));
  EXPECT_EQ(container.resolve<Service>("once"), container.resolve<Service>("once"));
  EXPECT_EQ(container.resolve<Service>("kept"), container.resolve<Service>("kept"));
  // Two builds for "each" and one apiece for "once" and "kept" make 4.
  EXPECT_EQ(built, 4);
  EXPECT_THROW(container.resolve<Service>("missing"), std::logic_error);
  // The key exists, but for Service: asking for it as another type is an error like a missing key.
  EXPECT_THROW(container.resolve<Dependent>("once"), std::logic_error);
}

TEST(DependencyContainerTest, RecipesResolveTheirDependenciesAndBuildOnceUnderConcurrency) {
  DependencyContainer container;
  std::atomic<int> built{0};
  container.registerService<Service>("service", Lifetime::onePerProcess, [&] {
    ++built;
    // The pause keeps the first build running while other threads ask, which would expose a second
    // build.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::make_shared<Service>(7);
  });
  container.registerService<Dependent>("dependent", Lifetime::keptAfterFirstUse, [&] {
    // The recipe calls back into the container while it is itself being resolved, so a
    // non-recursive lock held around recipes would deadlock here.
    return std::make_shared<Dependent>(Dependent{container.resolve<Service>("service")});
  });

  std::vector<std::shared_ptr<Dependent>> results(8);
  std::vector<std::thread> threads;
  // The vector has its full size already, so each thread writes its own element and the references
  // stay valid without a lock.
  for (auto& result : results)
    threads.emplace_back([&] { result = container.resolve<Dependent>("dependent"); });
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(built.load(), 1);
  for (const auto& result : results) {
    EXPECT_EQ(result, results.front());
    EXPECT_EQ(result->service, container.resolve<Service>("service"));
  }
}
