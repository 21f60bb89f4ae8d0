/*
 * Checks that filter contracts built from XML give back the fields written there, and that the
 * filter calls covered here answer and log as expected. Contracts come from three helpers:
 * sampleContract takes only a type, contractFromBody adds the inner elements, and contractFrom
 * takes the whole document. Field checks follow an ASSERT_TRUE on the contract, which ends the
 * test before a null one is dereferenced. A LogCapture collects lines from its creation on, so its
 * position decides which lines a test sees.
 */
#include <gtest/gtest.h>

#include "base/contracts/filters/AppBundleFilterContract.h"
#include "base/contracts/filters/CodesignEntitlementsFilterContract.h"
#include "base/contracts/filters/CommandlineFilterContract.h"
#include "base/contracts/filters/CopyInstallFilterContract.h"
#include "base/contracts/filters/DigitalCertFilterContract.h"
#include "base/contracts/filters/DownloadSourceFilterContract.h"
#include "base/contracts/filters/EnvironmentVariableFilterContract.h"
#include "base/contracts/filters/FileExistenceFilterContract.h"
#include "base/contracts/filters/FileHashFilterContract.h"
#include "base/contracts/filters/FileOwnerUnixFilterContract.h"
#include "base/contracts/filters/JamfConnectUserContextFilterAgentContract.h"
#include "base/contracts/filters/ParentProcessFilterContract.h"
#include "base/contracts/filters/PrivilegedExecutableFilterContract.h"
#include "base/contracts/filters/SecondaryFileFilterContract.h"
#include "base/contracts/filters/SecurityRatingFilterContract.h"
#include "base/contracts/filters/SelfElevateFilterContract.h"
#include "base/contracts/filters/TimeOfDayFilterContract.h"
#include "base/contracts/filters/UserContextUnixFilterContract.h"
#include "testing/clientitems/ClientItemFixtures.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using testing_support::clientItem;
using testing_support::contractFrom;
using testing_support::contractFromBody;
using testing_support::LogCapture;
using testing_support::sampleContract;

namespace {

// Writes n as twelve upper-case hex digits in the last group, so guid(10) ends in 00000000000A and
// guid(16) in 000000000010. The arguments are decimal while the ids are hexadecimal.
Uuid guid(int n) { return uuidLiteral(fmt::format("A1B2C3D4-0000-4000-8000-{:012X}", n)); }

}  // namespace

TEST(FilterContractsTest, SamplesOfTheFiltersReadForTheirFields) {
  const auto cert = sampleContract<DigitalCertFilterContract>();
  ASSERT_TRUE(cert);
  // Vector equality compares order and letter case too, so the accessor must hand back the
  // mixed-case entry without folding it to one case.
  EXPECT_EQ(cert->digitalCertThumbprints(),
            (std::vector<std::string>{"AbCdEf0123456789AbCdEf0123456789AbCdEf01",
                                      "0123456789abcdef0123456789abcdef01234567"}));
  // Compared byte for byte, so the non-ASCII letter must come out of the XML in the same encoding
  // as this literal.
  EXPECT_EQ(cert->subjectName(), "cn=example signing äb, o=example");

  const auto rating = sampleContract<SecurityRatingFilterContract>();
  ASSERT_TRUE(rating);
  EXPECT_EQ(rating->failureResult(), 1);
  EXPECT_EQ(rating->ratingLevel(), 3);
  EXPECT_EQ(rating->securityRatingSystemId(), guid(16));
  EXPECT_EQ(rating->timeout(), 5000);
  EXPECT_EQ(rating->timeoutResult(), 2);

  const auto hash = sampleContract<FileHashFilterContract>();
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->isIncludeFilter());
  EXPECT_EQ(hash->sha1Hashes(),
            (std::vector<std::string>{"DA39A3EE5E6B4B0D3255BFEF95601890AFD80709",
                                      "a9993e364706816aba3e25717850c26c9cd0d89d"}));

  const auto download = sampleContract<DownloadSourceFilterContract>();
  ASSERT_TRUE(download);
  EXPECT_EQ(download->compareOption(), 1);
  EXPECT_TRUE(download->existenceCheck());
  EXPECT_EQ(download->host(), "downloads.example.com");

  const auto owner = sampleContract<FileOwnerUnixFilterContract>();
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->isNegativeMatch());

  const auto secondary = sampleContract<SecondaryFileFilterContract>();
  ASSERT_TRUE(secondary);
  EXPECT_EQ(secondary->filterIds(), (std::vector<Uuid>{guid(13), guid(14)}));

  const auto commandline = sampleContract<CommandlineFilterContract>();
  ASSERT_TRUE(commandline);
  EXPECT_EQ(commandline->commandline(), "/usr/bin/sudo -i");
  EXPECT_EQ(commandline->option(), 2);

  const auto environment = sampleContract<EnvironmentVariableFilterContract>();
  ASSERT_TRUE(environment);
  EXPECT_EQ(environment->compareOption(), 3);
  EXPECT_EQ(environment->varName(), "PATH");
  EXPECT_EQ(environment->varValue(), "/usr/bin:/bin");

  const auto entitlement = sampleContract<CodesignEntitlementsFilterContract>();
  ASSERT_TRUE(entitlement);
  EXPECT_EQ(entitlement->entitlement(), "com.example.entitlement.debug");

  const auto existence = sampleContract<FileExistenceFilterContract>();
  ASSERT_TRUE(existence);
  EXPECT_EQ(existence->filePath(), "/etc/hosts");

  const auto user = sampleContract<UserContextUnixFilterContract>();
  ASSERT_TRUE(user);
  EXPECT_TRUE(user->isAllRequired());
  EXPECT_FALSE(user->isNegativeMatch());
  EXPECT_EQ(user->specificLocalAccountNames(), (std::vector<std::string>{"root", "admin"}));
  EXPECT_TRUE(user->specificLocalGroupNames().empty());

  const auto parent = sampleContract<ParentProcessFilterContract>();
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->mandatoryFilterIds(), std::vector<Uuid>{guid(10)});
  EXPECT_EQ(parent->excludeFilterIds(), std::vector<Uuid>{guid(12)});
  EXPECT_TRUE(parent->includeFilterIds().empty());

  // These five are checked only for being constructible; none of their fields is compared.
  EXPECT_TRUE(sampleContract<JamfConnectUserContextFilterAgentContract>());
  EXPECT_TRUE(sampleContract<CopyInstallFilterContract>());
  EXPECT_TRUE(sampleContract<TimeOfDayFilterContract>());
  EXPECT_TRUE(sampleContract<PrivilegedExecutableFilterContract>());
  EXPECT_TRUE(sampleContract<SelfElevateFilterContract>());
}

// A misnamed element does not fail construction: the contract is made, and the field it was meant
// for stays at its empty default.
TEST(FilterContractsTest, ElementsUnderOtherNamesLeaveTheirFieldsEmpty) {
  const auto entitlement =
      contractFromBody<CodesignEntitlementsFilterContract>("<Entitlement>x</Entitlement>");
  ASSERT_TRUE(entitlement);
  EXPECT_EQ(entitlement->entitlement(), "");
  // The id itself is well formed, so the empty list comes from the element name and not from an
  // entry that failed to parse.
  const auto parent = contractFromBody<ParentProcessFilterContract>(
      "<MandatoryFilterIds><a:guid>A1B2C3D4-0000-4000-8000-000000000001</a:guid>"
      "</MandatoryFilterIds>");
  ASSERT_TRUE(parent);
  EXPECT_TRUE(parent->mandatoryFilterIds().empty());

  // Started after the two contracts above, so that their missing-value lines cannot affect the
  // checks below.
  LogCapture log;
  // An element that is present but empty yields an empty array silently, while the absent
  // SpecificLocalAccountNames logs the fallback, as in ContractReader::arrayValue. The semicolon
  // in the searched text ends the path, so a longer name beginning the same way would not match.
  const auto user = contractFromBody<UserContextUnixFilterContract>("<SpecificLocalGroupNames/>");
  ASSERT_TRUE(user);
  EXPECT_FALSE(log->contains("path SpecificLocalGroupNames;"));
  EXPECT_TRUE(log->contains(
      "Couldn't get array from XML document for path SpecificLocalAccountNames; returning empty "
      "array."));
}

TEST(FilterContractsTest, FiltersEvaluatedElsewhereAnswerFalseWithTheirLine) {
  const std::shared_ptr<const FilterContract> filters[] = {
      sampleContract<SecurityRatingFilterContract>(), sampleContract<FileHashFilterContract>(),
      sampleContract<DownloadSourceFilterContract>(), sampleContract<FileOwnerUnixFilterContract>(),
      sampleContract<DigitalCertFilterContract>(),    sampleContract<FileExistenceFilterContract>(),
      sampleContract<AppBundleFilterContract>(),
  };
  for (const auto& filter : filters) {
    ASSERT_TRUE(filter);
    // A new capture per filter keeps the count at one line each; a shared one would hold two lines
    // by the second pass.
    LogCapture log;
    EXPECT_FALSE(filter->filterApplies("/etc/hosts"));
    const auto lines = log->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message,
              std::string(filter->contractType().name) + " invoked unexpectedly.");
    EXPECT_EQ(lines[0].category, "contractinfo");
    EXPECT_EQ(lines[0].level, platform::LogLevel::Info);
  }
  LogCapture log;
  // This filter is asked without a path and logs its own message, so it does not fit the loop
  // above.
  EXPECT_FALSE(sampleContract<SelfElevateFilterContract>()->filterApplies());
  EXPECT_TRUE(log->contains("SelfElevateFilterContract is no longer supported."));
}

TEST(FilterContractsTest, AppBundleFilterRecognisesTheAdministratorRequestById) {
  const auto sample = sampleContract<AppBundleFilterContract>();
  ASSERT_TRUE(sample);
  EXPECT_FALSE(sample->isAdminPrivilegeRequestFilter());
  EXPECT_EQ(sample->bundleName(), "Calculator.app");
  EXPECT_EQ(sample->bundlePath(), "/Applications/");
  EXPECT_TRUE(sample->bundlePathSubdir());
  EXPECT_EQ(sample->infoBundleIdentifier(), "com.example.calculator");
  EXPECT_EQ(sample->infoBundleVersionShort(), "10.16.1");
  EXPECT_EQ(sample->infoMinSysVersion(), "14.0");

  // The same id in upper and lower case must be recognised both times, so the match cannot depend
  // on the letter case of the XML text.
  for (const std::string id :
       {"AFABEDE4-0BA4-4E78-8787-A6CB2CBC4FC4", "afabede4-0ba4-4e78-8787-a6cb2cbc4fc4"}) {
    // The whole document is given here because the test turns on ItemId. The root binds the sdcac
    // prefix, as a path with an undeclared prefix is an error for ContractReader.
    const auto admin = contractFrom<AppBundleFilterContract>(
        "<AppBundleFilterContract xmlns:sdcac=\"urn:s\"><sdcac:ItemId>" + id +
        "</sdcac:ItemId><sdcac:Name>Admin</sdcac:Name><BundlePath>(.*\\.app)</BundlePath>"
        "</AppBundleFilterContract>");
    ASSERT_TRUE(admin);
    EXPECT_TRUE(admin->isAdminPrivilegeRequestFilter());
    // The literal's double backslash is one backslash in the XML, and the path pattern must come
    // back unchanged.
    EXPECT_EQ(admin->bundlePath(), "(.*\\.app)");
  }
}
