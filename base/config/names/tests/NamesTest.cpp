/*
 * Pins the service names, derived daemon names and paths to their literal values, and checks that
 * the names kept both in MachServiceName and in Constants agree. A change to either side alone
 * fails here.
 */
#include <gtest/gtest.h>

#include "base/config/names/Constants.h"
#include "base/config/names/DataLoadingType.h"
#include "base/config/names/MachServiceName.h"

using namespace zv;

TEST(NamesTest, ServiceNamesAgreeWithTheDaemonConstants) {
  EXPECT_EQ(MachServiceName::coreClient().rawValue, "com.velmora.zvcore.client");
  EXPECT_EQ(MachServiceName("com.velmora.zvcore"), MachServiceName::core());
  // Only the case of the letters differs, which shows that names are compared exactly.
  EXPECT_NE(MachServiceName("com.velmora.ZVCORE"), MachServiceName::core());
  EXPECT_EQ(Constants::ZVCore::name, MachServiceName::core().rawValue);
  EXPECT_EQ(Constants::ZVCore::machServiceName, Constants::ZVCore::name);
  EXPECT_EQ(Constants::ZVQELDaemon::machServiceName(), MachServiceName::qelDaemon().rawValue);
  EXPECT_TRUE(Constants::ZVQELDaemon::machServiceName().ends_with(".com.quarvent.qeld.xpc"));
  // 10 characters of team identifier and 22 of suffix, which catches a change in the length of
  // either.
  EXPECT_EQ(Constants::ZVQELDaemon::machServiceName().size(), 32u);
}

TEST(NamesTest, DerivedDaemonNamesAndPaths) {
  EXPECT_EQ(Constants::ZVFileInventory::daemonName(), "com.velmora.zvfileinventoryd");
  EXPECT_EQ(Constants::ZVLocalSecurity::daemonName(), "com.velmora.zvlocalsecurityd");
  EXPECT_EQ(Constants::ZVEventProcessor::daemonName, "com.velmora.zveventprocessord");
  EXPECT_EQ(Constants::ZVCore::launchdPlist(), "/Library/LaunchDaemons/com.velmora.zvcored.plist");
  EXPECT_EQ(Constants::Directory::installedAgentsPath(), "/usr/local/velmora/agent");
  EXPECT_EQ(Constants::Directory::systemExtensionPath(),
            "/usr/local/velmora/agent/SystemExtensions/com.quarvent.qeld.systemextension");
  EXPECT_EQ(Constants::ZVQELDaemon::systemExtensionName(), "com.quarvent.qeld.systemextension");
  // The source literal is in lower case; uuidString() writes upper case, and text comparisons must
  // allow for that.
  EXPECT_EQ(DataLoadingType::qelDefaultId().uuidString(), "6612A5A2-73F8-45FB-AC40-7BC46A9C82FD");
}
