/*
 * Checks how the Safari scanner turns a list of extensions into records, and what it gives for an
 * unknown user. The first test hands the scanner its own enumerator, so it needs no Safari; the
 * second keeps the default one and answers account lookups from temporary passwd and group files.
 * That account directory is set for the whole process, so the test must put it back before it
 * ends.
 */
#include <gtest/gtest.h>

#include "platform/directory/linux/AccountFilesDirectory.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"
#include "zvcored/tasks/inventory/browser/SafariScanner.h"

using namespace zv::tasks;

namespace {

TEST(SafariScannerTest, EveryExtensionTheEnumeratorListsIsOneRecordInItsOrder) {
  std::string askedFor;
  const SafariScanner scanner([&](const std::string& user) {
    askedFor = user;
    return std::vector<dravik::SafariExtensionInfo>{
        {.bundleId = "com.example.named", .version = "1.0", .displayName = "Named"},
        {.bundleId = "com.example.bare", .version = "2.0"}};
  });
  const auto found = scanner.scan("alice");
  EXPECT_EQ(askedFor, "alice");
  // A missing display name stays absent; the bundle id does not stand in for it.
  const std::vector<DiscoveredBrowserExtension> expected{
      {"com.example.named", "Safari", "Safari", "alice", "Default", "1.0", std::nullopt, "Safari",
       "Named"},
      {"com.example.bare", "Safari", "Safari", "alice", "Default", "2.0", std::nullopt, "Safari",
       std::nullopt}};
  EXPECT_EQ(found, expected);
}

TEST(SafariScannerTest, AUserTheAccountDirectoryDoesNotKnowHasNoExtensions) {
  testing_support::LogCapture log;
  testing_support::TempDir accounts;
  testing_support::writeFile(accounts / "etc/passwd", "alice:x:1001:20::/home/alice:/bin/sh\n");
  testing_support::writeFile(accounts / "etc/group", "");
  platform::setDirectoryServiceForTesting(
      std::make_shared<platform::AccountFilesDirectory>(accounts.path()));
  EXPECT_TRUE(SafariScanner().scan("nobody-here").empty());
  EXPECT_TRUE(log->contains("Found 0 Safari extension(s) for user nobody-here"));
  platform::setDirectoryServiceForTesting(nullptr);
}

}  // namespace
