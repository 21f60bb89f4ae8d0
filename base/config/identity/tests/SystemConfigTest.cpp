/*
 * Checks how the host name, the directory domain, the boot volume name and the computer name are
 * obtained, and how status codes become text. The machine lookups run against the facts held by a
 * ScopedMachineFacts object: a test changes a field through it and calls the code again to see the
 * new answer. Search-path parsing and status descriptions take their input directly, so their
 * tests need no such object.
 */
#include <gtest/gtest.h>

#include "base/config/identity/DirectoryRecords.h"
#include "base/config/identity/SystemConfig.h"
#include "testing/support/FakeMachineFacts.h"

using namespace zv;
using testing_support::ScopedMachineFacts;

// The trimmed name is the first non-empty label, so a leading dot is skipped: ".hidden.example"
// gives "hidden". "..." has no label and comes back whole, while an empty or absent name falls
// back to the localhost names.
TEST(SystemConfigTest, HostNameTrimming) {
  ScopedMachineFacts facts;
  struct Case {
    std::optional<std::string> host;
    std::string trimmed;
    std::string full;
  } cases[] = {
      {"build.lab.example.com", "build", "build.lab.example.com"},
      {".hidden.example", "hidden", ".hidden.example"},
      {"...", "...", "..."},
      {"plain", "plain", "plain"},
      {"", "localhost", "localhost.localdomain"},
      {std::nullopt, "localhost", "localhost.localdomain"},
  };
  for (const auto& c : cases) {
    facts->host = c.host;
    EXPECT_EQ(SystemConfig::getHostname(true), c.trimmed);
    EXPECT_EQ(SystemConfig::getHostname(false), c.full);
  }
}

TEST(SystemConfigTest, DomainComesOnlyFromAnActiveDirectoryEntryWithASegment) {
  EXPECT_EQ(domainFromSearchPath({"/Local/Default"}), std::nullopt);
  EXPECT_EQ(domainFromSearchPath({"/Active Directory/CORP"}), std::nullopt);
  EXPECT_EQ(domainFromSearchPath({"/Local/Default", "/Active Directory/CORP/All Domains"}), "CORP");
  EXPECT_EQ(SystemConfig::domainName(), std::nullopt);  // Linux has no search path
}

TEST(SystemConfigTest, GivenValuesAreKeptAndOnlyAbsentOnesLookedUp) {
  ScopedMachineFacts facts;
  // Both lookups are set to fail before make() gets its values, so its success shows that a given
  // value is not looked up.
  facts->bootVolume = std::unexpected(std::string("Could not create DASession object."));
  facts->computer = std::nullopt;
  auto given = SystemConfig::make("Given HD", "Given Mac", std::nullopt, "given-host");
  ASSERT_TRUE(given.has_value());
  EXPECT_EQ(given->bootVolumeName(), "Given HD");
  EXPECT_EQ(given->hostname(), "given-host");
  EXPECT_EQ(given->domainNameValue(), std::nullopt);

  auto failed = SystemConfig::make();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().description(),
            "Unable to get the name of the boot volume: Could not create DASession object.");
  // With the volume readable, the error moves on to the computer name: the volume is checked
  // first.
  facts->bootVolume = std::string("Data");
  EXPECT_EQ(SystemConfig::make().error().description(), "Unable to get the computer name.");
}

TEST(SystemConfigTest, StatusDescriptions) {
  EXPECT_EQ(secErrorDescription(-25300), "The specified item could not be found in the keychain.");
  EXPECT_EQ(secErrorDescription(-99999), "Unknown error with code -99999");
  EXPECT_TRUE(isSecFailure(-1));
  EXPECT_TRUE(isAuthorizationSuccess(0));
}
