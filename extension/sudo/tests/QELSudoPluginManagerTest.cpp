/*
 * Exercises the store through its public calls and then reads the file back on its own, so that
 * memory and disk are checked separately. The fixture supplies a test root, a log capture and a
 * clock that moves only when a test sets now_. Calling open again stands for a restart, because
 * the new store knows only what the file holds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "extension/sudo/QELSudoPluginManager.h"
#include "platform/plist/PropertyList.h"
#include "testing/support/TestRoot.h"

using qel::QELSudoPluginManager;
using namespace std::chrono_literals;

namespace {

class QELSudoPluginManagerTest : public ::testing::Test {
 protected:
  // The clock reads now_ through the fixture at each call, so changing now_ moves time for stores
  // that are already open. The folder is created first because a write into a missing one fails.
  std::unique_ptr<QELSudoPluginManager> open() {
    std::filesystem::create_directories(file_.parent_path());
    QELSudoPluginManager::Options options;
    options.clock = [this] { return now_; };
    return std::make_unique<QELSudoPluginManager>(file_, options);
  }
  // The stored end of validity, in seconds after the test's start, or -1 when not stored.
  double storedEnd(const std::string& item, const std::string& user) {
    const auto stored = platform::readPropertyListFile(file_);
    EXPECT_TRUE(stored) << stored.error();
    if (!stored) return -1;
    const auto* entry = stored->find(item);
    const auto* map = entry ? entry->find("userValidMap") : nullptr;
    const auto* end = map ? map->find(user) : nullptr;
    // Each lookup passes null on, so a missing item, map or user all end as -1. No test expects an
    // end one second before the start, which would look the same.
    const auto* date = end ? end->as<platform::PlistValue::Date>() : nullptr;
    return date ? std::chrono::duration<double>(*date - start_).count() : -1;
  }
  double storedDelay(const std::string& item) {
    const auto stored = platform::readPropertyListFile(file_);
    const auto* entry = stored ? stored->find(item) : nullptr;
    const auto* delay = entry ? entry->find("promptDelay") : nullptr;
    return delay && delay->as<double>() ? *delay->as<double>() : -1;
  }

  testing_support::TestRoot root_;
  testing_support::LogCapture log_;
  // Initialised after root_, since the default path has to lie under the test root; the first test
  // asserts that it does.
  std::filesystem::path file_ = QELSudoPluginManager::defaultPath();
  // 2024-05-06 07:00 UTC, a whole second, so that stored ends compare exactly with whole numbers
  // of seconds.
  const std::chrono::system_clock::time_point start_ =
      std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + 7h;
  std::chrono::system_clock::time_point now_ = start_;
};

}  // namespace

TEST_F(QELSudoPluginManagerTest, AWindowPerItemAndAnEndPerUser) {
  ASSERT_EQ(file_, root_ / "Library/Application Support/Velmora/Agent/sudo-validation.plist");
  auto store = open();
  EXPECT_TRUE(log_->contains("Error opening sudo-validation.plist:"));  // no file yet
  store->validateUser("ada", "ITEM-1", 300);
  store->validateUser("bob", "ITEM-1", 60);  // the item keeps its 300 s window
  EXPECT_EQ(storedDelay("ITEM-1"), 300);
  EXPECT_EQ(storedEnd("ITEM-1", "ada"), 300);
  EXPECT_EQ(storedEnd("ITEM-1", "bob"), 60);

  // The rows sit on both sides of each end: at 59 s bob is valid, at 60 s his end equals the clock
  // and no longer counts, and the same happens to ada at 300 s.
  struct Check {
    std::chrono::seconds after;
    bool ada;
    bool bob;
  } checks[] = {{0s, true, true},
                {59s, true, true},
                {60s, true, false},
                {299s, true, false},
                {300s, false, false}};
  for (const auto& check : checks) {
    now_ = start_ + check.after;
    EXPECT_EQ(store->isUserValidated("ada", "ITEM-1"), check.ada) << check.after.count();
    EXPECT_EQ(store->isUserValidated("bob", "ITEM-1"), check.bob) << check.after.count();
  }
  EXPECT_FALSE(store->isUserValidated("ada", "NO-SUCH-ITEM"));

  // Renewal uses each item's own window, also for an end already passed.
  now_ = start_ + 1000s;
  store->revalidateUser("bob");
  // Bob's end had passed at 60 s; renewed at 1000 s with the item's window of 300 s it becomes
  // 1300, not 1060 from his own first duration.
  EXPECT_EQ(storedEnd("ITEM-1", "bob"), 1300);
  EXPECT_TRUE(store->isUserValidated("bob", "ITEM-1"));
}

TEST_F(QELSudoPluginManagerTest, InvalidationReachesEveryItemAndTheFile) {
  auto store = open();
  store->validateUser("ada", "ITEM-1", 300);
  store->validateUser("ada", "ITEM-2", 300);
  store->validateUser("bob", "ITEM-2", 300);
  store->invalidateUser("ada");
  EXPECT_FALSE(store->isUserValidated("ada", "ITEM-1"));
  EXPECT_FALSE(store->isUserValidated("ada", "ITEM-2"));
  EXPECT_EQ(storedEnd("ITEM-1", "ada"), -1);
  EXPECT_EQ(storedEnd("ITEM-2", "ada"), -1);
  EXPECT_EQ(storedEnd("ITEM-2", "bob"), 300);

  store->invalidateUser("bob", "ITEM-2");
  store->removeEntriesForItemId("ITEM-1");
  EXPECT_EQ(storedDelay("ITEM-1"), -1);
  // ITEM-2 has no users left but keeps its window, because invalidation erases users and not
  // items.
  EXPECT_EQ(storedDelay("ITEM-2"), 300);

  struct stat info {};
  // lstat looks at the path itself, so a link left in place of the file would show its own mode.
  // The mask drops the file type and keeps the permission and special bits.
  ASSERT_EQ(::lstat(file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  if (::geteuid() == 0) {
    EXPECT_EQ(info.st_uid, 0u);
  }
}

TEST_F(QELSudoPluginManagerTest, TheStoreSurvivesARestart) {
  // The temporary store is gone at the end of this statement, so the next one can learn about ada
  // only from the file.
  open()->validateUser("ada", "ITEM-1", 300);
  now_ = start_ + 100s;
  auto restarted = open();
  EXPECT_TRUE(restarted->isUserValidated("ada", "ITEM-1"));
  restarted->validateUser("ada", "ITEM-1", 30);  // renewed for 30 s; the item keeps 300
  // 100 s on the clock plus 30 s gives 130; the check at 131 s below is therefore past the end,
  // although the first validation would have lasted until 300 s.
  EXPECT_EQ(storedEnd("ITEM-1", "ada"), 130);
  EXPECT_EQ(storedDelay("ITEM-1"), 300);
  now_ = start_ + 131s;
  EXPECT_FALSE(open()->isUserValidated("ada", "ITEM-1"));
}

TEST_F(QELSudoPluginManagerTest, AnUnreadableFileGivesAnEmptyStore) {
  const std::string garbage = "not a property list \x01\x02";
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"garbage", [&] { testing_support::writeFile(file_, garbage); }},
      {"an array",
       [&] {
         // This one parses, so it reaches the branch for a root that is not a dictionary rather
         // than the read error.
         testing_support::writeFile(file_,
                                    platform::serializePropertyList(platform::PlistValue::Array{},
                                                                    platform::PlistFormat::Xml));
       }},
      {"a link to a valid store",
       [&] {
         const auto elsewhere = root_ / "elsewhere.plist";
         // Made with the default options, so ada's end follows the real clock and lies after now_.
         // If the link were followed, she would count as validated and the case would fail.
         QELSudoPluginManager(elsewhere).validateUser("ada", "ITEM-1", 300);
         std::filesystem::create_symlink(elsewhere, file_);
       }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0); }},
      {"too large",
       [&] {
         // One byte above the cap, the smallest size that has to be refused.
         testing_support::writeFile(file_,
                                    std::string(QELSudoPluginManager::kMaxFileBytes + 1, ' '));
       }},
  };
  for (const auto& c : cases) {
    // Removes a link itself and not its target, and does nothing when there is no file yet.
    std::filesystem::remove(file_);
    log_->clear();
    c.make();
    auto store = open();
    EXPECT_FALSE(store->isUserValidated("ada", "ITEM-1")) << c.what;
    EXPECT_EQ(store->propertyListRepresentation(), platform::PlistValue::Dictionary{}) << c.what;
    EXPECT_TRUE(log_->contains("Error opening sudo-validation.plist:")) << c.what;
    EXPECT_TRUE(log_->contains("(starting empty)")) << c.what;
  }
}

TEST_F(QELSudoPluginManagerTest, AFailedWriteIsLoggedAndMemoryKeepsTheChange) {
  QELSudoPluginManager::Options options;
  options.clock = [this] { return now_; };
  // Built directly because open would create the folder, and the write has to fail here.
  QELSudoPluginManager store(root_ / "missing-folder" / "sudo-validation.plist", options);
  store.validateUser("ada", "ITEM-1", 300);
  EXPECT_TRUE(store.isUserValidated("ada", "ITEM-1"));
  EXPECT_TRUE(log_->contains("Unable to write sudo-validation.plist: No such file or directory"));
}
