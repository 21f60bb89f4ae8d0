/*
 * Drives AgentConfiguration through its files and checks three things: the values it then holds,
 * the files it leaves behind and the lines it logs. Most tests set up a TestRoot first, so that
 * the agent's fixed paths lead into a tree of their own, then write or save files there and act on
 * a configuration. A LogCapture sees lines from its construction on, so where it stands in a test
 * decides which steps it covers. The later tests follow the handling of damaged files: keeping
 * them aside, restoring from the last good copy, and rewriting from the values in memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "base/config/settings/AgentConfiguration.h"
#include "base/config/settings/JsonMembers.h"
#include "base/config/util/Base64.h"
#include "platform/plist/PropertyList.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using testing_support::LogCapture;
using testing_support::readFile;
using testing_support::TestRoot;
using testing_support::writeFile;

namespace {

// The agent is given these paths as they are; the tests reach the same files through root / path.
const std::string kAgentDir = "/Library/Application Support/Velmora/Agent";
const std::string kConfigFile = kAgentDir + "/agentconfiguration.json";
const std::string kInstallerFile = kAgentDir + "/agentconfig.json";
const std::string kLegacyFile = kAgentDir + "/qel-config.plist";
const Uuid kPlatform = uuidLiteral("2F0B3A61-1C9E-4B7A-9A53-7E1D0C5B8A42");

// Leaves all other members unset, so a configuration built from it runs on defaults apart from the
// two URLs.
RawConfig rawWith(std::optional<std::string> url, std::optional<std::string> override = {}) {
  RawConfig raw;
  raw.baseUrl = std::move(url);
  raw.baseUrlOverride = std::move(override);
  return raw;
}

}  // namespace

// An empty object is valid, so each value checked here comes from a default, and the fallback of
// the algorithm lists is logged. The two registration times come out in seconds, although the
// file's members are in milliseconds.
TEST(AgentConfigurationTest, EmptyFileGivesDefaultsWithValidationOn) {
  TestRoot root;
  writeFile(root / kConfigFile, "{}");
  // Must stand before the construction, because the constructor itself logs the lines checked
  // below.
  LogCapture log;
  AgentConfiguration config(kConfigFile);
  EXPECT_FALSE(config.baseUrl());
  EXPECT_EQ(config.validateServerCertificate(), 1);
  EXPECT_TRUE(config.shouldValidateServerCertificate());
  EXPECT_EQ(config.loginProcessingDelaySeconds(), 30);
  EXPECT_EQ(config.dkwImmediateTaskExecutionPollingIntervalMilliseconds(), 300000);
  EXPECT_EQ(config.registrationTime(), 86400);
  EXPECT_EQ(config.initialRegistrationTime(), 60);
  EXPECT_EQ(config.eventSignatureAlgorithmId(), RsaSha256XmlSignatureAlgorithm::typeId());
  EXPECT_EQ(config.inventoryHashAlgorithmIds().size(), 3u);
  EXPECT_TRUE(log->contains("No valid signature algorithm IDs were found; using default values."));
  EXPECT_TRUE(log->contains("No valid signature algorithm ID was found; using default value."));
  EXPECT_TRUE(log->contains("No valid hash algorithm IDs were found; using default values."));
  EXPECT_TRUE(log->contains("Unable to load certificate from " + kAgentDir +
                            "/Certificates/SelfSigned.cer"));
}

// A member of the wrong type is logged and left at its default; the server URL stays.
TEST(AgentConfigurationTest, ABadMemberIsLoggedAndDefaultedAndExplicitZeroWarns) {
  TestRoot root;
  // A JSON true is not accepted as the integer 1: validation ends up on because the default is 1,
  // not because the value was converted.
  writeFile(root / kConfigFile, R"({"validateServerCertificate": true, "baseUrl": "https://a"})");
  {
    LogCapture log;
    AgentConfiguration config(kConfigFile);
    EXPECT_EQ(config.baseUrl(), "https://a");
    EXPECT_TRUE(config.shouldValidateServerCertificate());
    EXPECT_TRUE(
        log->contains("The member \"validateServerCertificate\" is not an integer. It is "
                      "left at its default."));
    EXPECT_FALSE(log->contains("Using default agent configuration."));
  }
  // Zero is of the right type, so it is taken as given and turns validation off, with a warning in
  // the log.
  writeFile(root / kConfigFile, R"({"validateServerCertificate": 0})");
  LogCapture log;
  AgentConfiguration config(kConfigFile);
  EXPECT_FALSE(config.shouldValidateServerCertificate());
  EXPECT_TRUE(log->contains("Server certificate validation is turned off"));
}

// baseUrl() gives the override from the start, while the endpoints built at construction use the
// stored URL. They move to the override once it is updated, and back to the stored URL when it is
// cleared.
TEST(AgentConfigurationTest, EndpointsFollowTheStoredUrlAtFirstAndTheOverrideAfterwards) {
  TestRoot root;
  AgentConfiguration config(rawWith("https://a.example.com/base", "https://b.example.com"));
  EXPECT_EQ(config.baseUrl(), "https://b.example.com");
  EXPECT_EQ(config.agentEndpoint()->string(), "https://a.example.com/base/Agent/v1/");
  EXPECT_EQ(config.agentLSSEndpoint()->string(), "https://a.example.com/base/Agent/lss/v1/");
  config.updateBaseUrlOverride("https://c.example.com");
  EXPECT_EQ(config.agentEndpoint()->string(), "https://c.example.com/Agent/v1/");
  config.updateBaseUrlOverride(std::nullopt);
  EXPECT_EQ(config.agentEndpoint()->string(), "https://a.example.com/base/Agent/v1/");
  // Created after the earlier changes, so that the lines those may log do not count against the
  // empty log expected here.
  LogCapture log;
  config.updateBaseUrlOverride(std::nullopt);  // unchanged: nothing happens
  EXPECT_TRUE(log->lines().empty());
}

// A stored interval from 30000 to 86400000 milliseconds, both ends included, is used as it is.
// Anything outside falls back to 300 seconds and is not clamped to the nearer end: 29999 gives
// 300, not 30.
TEST(AgentConfigurationTest, PollingIntervalRuleAndObservers) {
  TestRoot root;
  struct Case {
    double milliseconds;
    double seconds;
  } cases[] = {{1000, 300}, {30000, 30}, {86400000, 86400}, {86400001, 300}, {29999, 300}};
  for (const auto& c : cases) {
    RawConfig raw;
    raw.dkwImmediateTaskExecutionPollingIntervalMilliseconds = c.milliseconds;
    AgentConfiguration config(raw);
    EXPECT_EQ(config.taskPollingInterval(), 300);  // before setup, whatever the file says
    config.completeSetup();
    EXPECT_EQ(config.taskPollingInterval(), c.seconds) << c.milliseconds;
  }
  AgentConfiguration config(RawConfig{});
  std::vector<std::pair<double, double>> calls;
  auto token =
      config.observeTaskPollingInterval([&](double o, double n) { calls.emplace_back(o, n); });
  config.completeSetup();
  config.updateDkwImmediateTaskExecutionPollingIntervalMilliseconds(300000);  // same: no call
  config.updateDkwImmediateTaskExecutionPollingIntervalMilliseconds(1000);
  config.updateDkwImmediateTaskExecutionPollingIntervalMilliseconds(60000);
  // Observers get the effective seconds, not the stored milliseconds. Completing the setup reports
  // 300 to 300. Storing 1000 changes the stored value, but the rule still yields 300, so that call
  // is 300 to 300 as well. Storing 60000 then gives 300 to 60.
  EXPECT_EQ(calls, (std::vector<std::pair<double, double>>{{300, 300}, {300, 300}, {300, 60}}));
}

// The name joins platform id, host and URL path with dots. The path is percent-decoded first, and
// slashes, backslashes and NUL characters inside it then become underscores: "a%2F..%2Fb" decodes
// to "a/../b" and ends as "a_.._b", so the result cannot lead into another folder. With an empty
// path the two dots around it meet, and a slash at the end makes no difference.
TEST(AgentConfigurationTest, DatabaseNameIsAlwaysOneFileName) {
  const std::string g = kPlatform.uuidString();
  struct Case {
    std::string url;
    std::optional<std::string> name;
  } cases[] = {
      {"https://server.example.com/Console", g + ".server.example.com.Console._CIC2.db"},
      {"https://server.example.com/Console/", g + ".server.example.com.Console._CIC2.db"},
      {"https://server.example.com", g + ".server.example.com.._CIC2.db"},
      {"https://server.example.com/", g + ".server.example.com.._CIC2.db"},
      {"https://server.example.com/a%2F..%2Fb", g + ".server.example.com.a_.._b._CIC2.db"},
      {"https://server.example.com/a%5Cb%00c", g + ".server.example.com.a_b_c._CIC2.db"},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AgentConfiguration::clientItemsDbName(kPlatform, c.url), c.name) << c.url;
  // Without a platform id there is no name either, even for a usable URL.
  EXPECT_EQ(AgentConfiguration::clientItemsDbName(std::nullopt, "https://s"), std::nullopt);
}

// The path needs both the platform id and a URL. With no URL the update leaves the path unset and
// logs nothing, so a machine that is not set up yet gives no noise.
TEST(AgentConfigurationTest, PlatformIdDerivesTheDatabasePathOnlyWithAUrl) {
  TestRoot root;
  AgentConfiguration noUrl(RawConfig{});
  LogCapture log;
  noUrl.updatePlatformId(kPlatform);
  EXPECT_FALSE(noUrl.clientItemsDatabasePath());
  EXPECT_TRUE(log->lines().empty());

  AgentConfiguration config(rawWith("https://s.example.com/x"));
  config.updatePlatformId(kPlatform);
  // The path combines the agent's ClientItems folder with the name that clientItemsDbName forms
  // from the host and the path "x".
  EXPECT_EQ(config.clientItemsDatabasePath(),
            kAgentDir + "/ClientItems/" + kPlatform.uuidString() + ".s.example.com.x._CIC2.db");
}

// A host below the listed domain turns a stored 0 into 1, whatever the case of its letters. The
// raw representation shows the 1 too, so the change is not confined to the getter.
TEST(AgentConfigurationTest, TrustedDomainsSwitchValidationOnButNeverOff) {
  TestRoot root;
  RawConfig raw = rawWith("https://Tenant.EU.VelmoraCloud.net/x");
  raw.validateServerCertificate = 0;
  AgentConfiguration trusted(raw);
  EXPECT_TRUE(trusted.shouldValidateServerCertificate());
  EXPECT_EQ(trusted.rawConfigRepresentation().validateServerCertificate, 1);
  // The match needs the dot before the suffix, so the bare domain does not count as a host below
  // it and the stored 0 holds.
  raw.baseUrl = "https://eu.velmoracloud.net";  // the suffix without its leading dot
  AgentConfiguration bare(raw);
  EXPECT_FALSE(bare.shouldValidateServerCertificate());
}

// Setting the policies stamps the time of the last update, but just when the set of policies
// changes.
TEST(AgentConfigurationTest, EnabledPoliciesAndLastUpdateTime) {
  TestRoot root;
  AgentConfiguration config(RawConfig{});
  const auto a = Uuid::random(), b = Uuid::random();
  config.updateEnabledPolicies({a, b});
  const auto first = config.clientItemsLastUpdated();
  ASSERT_TRUE(first);
  // The same two policies in another order and with a duplicate count as no change, so the time
  // stays.
  config.updateEnabledPolicies({b, a, a});
  EXPECT_EQ(config.clientItemsLastUpdated(), first);
  // Neither a call with nothing in it nor one with an earlier time moves the stored time back.
  config.setLastUpdateTime({});
  config.setLastUpdateTime({*first - std::chrono::hours(1)});
  EXPECT_EQ(config.clientItemsLastUpdated(), first);
  // A negative duration is not used: the getter gives the default of 14400 seconds.
  config.updateJitAdminPrivilegesOneTimeApprovalDurationSeconds(-3);
  EXPECT_EQ(config.jitAdminPrivilegesOneTimeApprovalDurationSeconds(), 14400);
}

// Follows one migration from both older files to the new one: the URL, the install code and the
// platform id come from the installer's file, the machine id from the legacy property list. The
// inputs are removed once their values are saved.
TEST(AgentConfigurationTest, MigratesInstallerAndLegacyFilesAndRemovesTheLegacyOnlyAfterWriting) {
  TestRoot root;
  writeFile(root / kInstallerFile,
            R"({"dkwBaseUrl": "https://server.example.com/Console", "installCode": "CODE-1234-WXYZ",
                "platformId": ")" +
                kPlatform.uuidString() + R"(",
                "allowedClientItemSignatureAlgorithmIds": ["11111111-2222-3333-4444-555555555555"]})");
  using platform::PlistValue;
  const auto legacyId = uuidLiteral("6E7C59C2-8D6F-4F0A-9B8E-3A5D2C1B0F9E");
  writeFile(
      root / kLegacyFile,
      platform::serializePropertyList(
          PlistValue(PlistValue::Dictionary{
              {"machine_id", legacyId.uuidString()},
              {"enabled_policies", PlistValue::Array{"80B3A7E5-B5EB-4A09-84B9-F2C0D06DCD26"}},
              {"client_items_db", "/Library/Application Support/Quarvent/ClientItems/old.db"}}),
          platform::PlistFormat::Binary));

  // Placed before the construction and the migration so that the check on the install code below
  // covers all that both of them log.
  LogCapture log;
  AgentConfiguration config(kConfigFile);
  ASSERT_TRUE(config.migrate(kInstallerFile, kLegacyFile, kConfigFile));
  EXPECT_FALSE(std::filesystem::exists(root / kLegacyFile));
  EXPECT_TRUE(
      log->contains("Unrecognized signature algorithm ID (11111111-2222-3333-4444-555555555555)"));

  // Read back from disk rather than from config, so the checks show what was written.
  auto saved = AgentConfiguration::load(kConfigFile);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->baseUrl, "https://server.example.com/Console");
  // load returns the code although the configuration file does not hold it: it comes from the
  // separate file checked below.
  EXPECT_EQ(saved->installCode, "CODE-1234-WXYZ");
  EXPECT_EQ(saved->validateServerCertificate, 1);  // the installer did not say: stays on
  EXPECT_EQ(saved->agentId, legacyId);
  EXPECT_EQ(saved->platformId, kPlatform);
  // Just the file name of the legacy database path is kept; its folder is replaced by the agent's
  // own.
  EXPECT_EQ(saved->clientItemsDatabasePath, kAgentDir + "/ClientItems/old.db");
  // The installer named one algorithm, which is not recognized, and still two are saved, so the
  // list does not consist of what the installer gave.
  EXPECT_EQ(saved->allowedClientItemSignatureAlgorithmIds->size(), 2u);
  // The legacy file has no last_updated, yet the migrated configuration has a time.
  EXPECT_TRUE(saved->clientItemsLastUpdated);
  // The install code enrols the machine: no part of it is ever logged.
  for (const auto& line : log->lines()) EXPECT_EQ(line.message.find("WXYZ"), std::string::npos);
  // The mask strips the file type and leaves the permission bits, so the comparison is exact: one
  // more or one fewer bit fails it.
  EXPECT_EQ(std::filesystem::status(root / kConfigFile).permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0644));
  // The install code is root's alone: not in the file every user reads, and the installer's
  // file that held it is gone once its values are saved.
  EXPECT_EQ(readFile(root / kConfigFile).find("CODE-1234"), std::string::npos);
  const auto codeFile = root / AgentConfiguration::installCodeFileOf(kConfigFile);
  EXPECT_EQ(readFile(codeFile), "CODE-1234-WXYZ");
  EXPECT_EQ(std::filesystem::status(codeFile).permissions() & std::filesystem::perms::all,
            static_cast<std::filesystem::perms>(0600));
  EXPECT_FALSE(std::filesystem::exists(root / kInstallerFile));
  // Once registration used it up, the next save removes it.
  config.updateInstallCode(std::nullopt);
  // Saving is what removes the code's file; clearing the code alone changes the value in memory.
  // After that, load finds no code.
  ASSERT_TRUE(config.save(kConfigFile));
  EXPECT_FALSE(std::filesystem::exists(codeFile));
  EXPECT_FALSE(AgentConfiguration::load(kConfigFile)->installCode);
}

// Neither input there: the defaults are saved, and the migration says it read nothing, so the
// core daemon does not call it complete.
TEST(AgentConfigurationTest, AMigrationWithNothingToReadSaysSo) {
  TestRoot root;
  // The folder is made first because a migration into a missing folder fails, as the next test
  // shows.
  std::filesystem::create_directories((root / kConfigFile).parent_path());
  AgentConfiguration config(kConfigFile);
  const auto migrated = config.migrate(kInstallerFile, kLegacyFile, kConfigFile);
  ASSERT_TRUE(migrated) << migrated.error().message();
  // The result has two layers: the migration succeeded, and the value inside says that neither
  // input was read.
  EXPECT_FALSE(*migrated);
  EXPECT_TRUE(std::filesystem::exists(root / kConfigFile));
}

// The legacy file is a valid, empty dictionary, so reading it is not what fails. The target's
// folder does not exist, so the write fails, and the input has to stay for a later attempt.
TEST(AgentConfigurationTest, FailedMigrationWriteKeepsTheLegacyFile) {
  TestRoot root;
  writeFile(root / kLegacyFile, platform::serializePropertyList(
                                    platform::PlistValue(platform::PlistValue::Dictionary{}),
                                    platform::PlistFormat::Xml));
  AgentConfiguration config(kConfigFile);
  EXPECT_FALSE(
      config.migrate(kInstallerFile, kLegacyFile, "/no/such/folder/agentconfiguration.json"));
  EXPECT_TRUE(std::filesystem::exists(root / kLegacyFile));
}

// A refresh from the installer's file depends on an install code. Without one the call returns
// false and even a new URL is ignored.
TEST(AgentConfigurationTest, InstallerRefreshAppliesUrlCodeAndOnlyAnExplicitValidationSetting) {
  TestRoot root;
  AgentConfiguration config(rawWith("https://old.example.com", "https://override.example.com"));
  writeFile(root / kInstallerFile, R"({"dkwBaseUrl": "https://new.example.com"})");
  EXPECT_FALSE(config.setNewValuesOnInstall(kInstallerFile));  // no install code: nothing changes
  EXPECT_EQ(config.baseUrl(), "https://override.example.com");

  writeFile(
      root / kInstallerFile,
      R"({"dkwBaseUrl": "https://new.example.com", "installCode": "NEW", "loginProcessingDelayS": 45})");
  // With the code present, the new URL replaces the stored one and the override is dropped;
  // otherwise baseUrl() would still give the override. The file's "loginProcessingDelayS" fills
  // the delay in seconds.
  EXPECT_TRUE(config.setNewValuesOnInstall(kInstallerFile));
  EXPECT_EQ(config.baseUrl(), "https://new.example.com");
  EXPECT_FALSE(config.baseUrlOverride());
  EXPECT_EQ(config.installCode(), "NEW");
  EXPECT_EQ(config.loginProcessingDelaySeconds(), 45);
  // The installer's file does not mention validation, so the value in force stays.
  EXPECT_EQ(config.validateServerCertificate(), 1);
  // Shows that the refresh also saved the configuration, not just changed it in memory.
  EXPECT_EQ(AgentConfiguration::load(kConfigFile)->baseUrl, "https://new.example.com");

  writeFile(
      root / kInstallerFile,
      R"({"dkwBaseUrl": "https://new.example.com", "installCode": "NEW", "loginProcessingDelayS": 45,
                "validateServerCertificate": 0})");
  // The rest of the file is as before; the explicit 0 is the new part, and it is taken over.
  EXPECT_TRUE(config.setNewValuesOnInstall(kInstallerFile));
  EXPECT_EQ(config.validateServerCertificate(), 0);
}

// An argument that is not given leaves its value alone, and the call saves even when both are
// missing.
TEST(AgentConfigurationTest, SetUrlKeepsWhatIsNotGivenAndAlwaysSaves) {
  TestRoot root;
  std::filesystem::create_directories((root / kConfigFile).parent_path());
  AgentConfiguration config(rawWith("https://a.example.com", "https://b.example.com"));
  LogCapture log;
  EXPECT_TRUE(config.setUrl(std::nullopt, std::nullopt));
  // The line names the stored URL, not the override, which baseUrl() would give.
  EXPECT_TRUE(
      log->contains("Saving agent configuration with new base url 'https://a.example.com' and "
                    "install code 'none'."));
  EXPECT_TRUE(config.setUrl(std::nullopt, "CODE"));
  EXPECT_EQ(config.baseUrl(), "https://b.example.com");
  // Giving a URL drops the override even when that URL equals the stored one, and the install code
  // set before stays.
  EXPECT_TRUE(config.setUrl("https://a.example.com", std::nullopt));
  EXPECT_FALSE(config.baseUrlOverride());
  EXPECT_EQ(config.agentEndpoint()->string(), "https://a.example.com/Agent/v1/");
  EXPECT_EQ(config.installCode(), "CODE");
}

// A child saves in an endless loop and is killed at a different moment in each round, so that some
// kills may fall inside a save. Whatever the moment, the file must load with its URL intact, which
// means that no half-written file may show under its name.
TEST(AgentConfigurationTest, SavesSurviveBeingKilledAnyNumberOfTimes) {
  TestRoot root;
  std::filesystem::create_directories((root / kConfigFile).parent_path());
  AgentConfiguration config(rawWith("https://server.example.com/Console"));
  ASSERT_TRUE(config.save(kConfigFile));
  for (int round = 0; round < 30; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      // The loop has no exit, so the child does not go on into the test code that belongs to the
      // parent.
      for (;;) (void)config.save(kConfigFile);
    }
    // The delay grows with the rounds from 1000 microseconds in round 0 to 1000 + 300 * 29 = 9700
    // in round 29, which spreads the kills over different stages of a save.
    usleep(1000 + 300 * round);
    kill(child, SIGKILL);
    // Waits until the child is gone, so that the load below does not race with a save still
    // running.
    waitpid(child, nullptr, 0);
    auto loaded = AgentConfiguration::load(kConfigFile);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error();
    EXPECT_EQ(loaded->baseUrl, "https://server.example.com/Console");
  }
}

// The lines are searched for one by one, so their order is not checked. Unset texts print as
// "empty", numbers carry one decimal, and the stored validation 0 prints as false.
TEST(AgentConfigurationTest, ReportOfADefaultConfiguration) {
  TestRoot root;
  RawConfig raw;
  raw.validateServerCertificate = 0;
  AgentConfiguration config(raw);
  std::ostringstream out;
  config.printDescription(out);
  const std::string text = out.str();
  for (const char* line :
       {"-- A G E N T  C O N F I G U R A T I O N --\n\n", " baseUrl: empty\n",
        " installCode: empty\n", " loginProcessingDelaySeconds: 30.0\n",
        " validateServerCertificate: false\n", " platformId: empty\n",
        " currentServerCertificateThumbprint: empty\n",
        " dkwImmediateTaskExecutionPollingIntervalMs: 300000.0\n",
        " jitAdminPrivilegesOneTimeApprovalDurationSeconds: 14400.0\n", " showMenuBarIcon: false\n",
        " eventSignatureAlgorithmId: CCA0ED19-C894-4E75-89B2-ABAD4D4634D2\n",
        "BC4EBC42-ACFC-4A51-90C3-4DE2F09486D5", "1A160EE1-61C1-41F2-8758-A7562E84B358",
        "\n Policies Last Updated: Never\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // An override that is not set gets no line of its own, unlike the other unset texts.
  EXPECT_EQ(text.find("baseUrlOverride"), std::string::npos);
}

// Checks the token with the openssl tool instead of the agent's own code, so that a mistake shared
// by signing and checking would show up.
TEST(AgentConfigurationTest, BearerTokenVerifiesWithOpenssl) {
  TestRoot root;
  const auto agentId = Uuid::random();
  const auto set = testing_support::AgentCertificates::create(root / (kAgentDir + "/Certificates"),
                                                              agentId.uuidString());
  RawConfig raw;
  raw.agentId = agentId;
  AgentConfiguration config(raw);
  const auto token = config.makeBearerToken();
  ASSERT_TRUE(token);
  ASSERT_TRUE(token->starts_with("Bearer "));
  // "Bearer " is 7 characters long; what follows are three parts divided by dots.
  const std::string jwt = token->substr(7);
  // The signature follows the last dot and covers everything before it, including the dot between
  // the first two parts.
  const auto lastDot = jwt.rfind('.');
  testing_support::writeFile(root / "/tmp/input", jwt.substr(0, lastDot));
  // Decoded to raw bytes, because openssl expects the signature in binary form and not as
  // base64url text.
  const auto signature = base64URLDecode(jwt.substr(lastDot + 1)).value();
  testing_support::writeFile(root / "/tmp/signature",
                             std::string(signature.begin(), signature.end()));
  // With -noout the certificate itself is left out, so standard output holds just the public key
  // in PEM form.
  auto publicKey = platform::runCommand(
      {"openssl", "x509", "-in", set.certificate.string(), "-pubkey", "-noout"});
  testing_support::writeFile(root / "/tmp/public.pem", publicKey->standardOutput);
  auto verified = platform::runCommand(
      {"openssl", "dgst", "-sha256", "-verify", (root / "/tmp/public.pem").string(), "-signature",
       (root / "/tmp/signature").string(), (root / "/tmp/input").string()});
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->exitedWith(0)) << verified->standardOutput << verified->standardError;
  // Cuts out the middle part. In "aa.bbb.cc" the first dot is at 2 and the last at 6, so 6 - 2 - 1
  // = 3 characters are taken from position 3: "bbb".
  const auto payloadBytes =
      base64URLDecode(jwt.substr(jwt.find('.') + 1, lastDot - jwt.find('.') - 1)).value();
  const auto payload = nlohmann::json::parse(payloadBytes.begin(), payloadBytes.end());
  EXPECT_EQ(payload["agentId"], agentId.uuidString());

  // Without a certificate and key to sign with, the call gives no token, and the log says what is
  // missing.
  AgentConfiguration missing(RawConfig{}, std::nullopt, "/nowhere");
  LogCapture log;
  EXPECT_FALSE(missing.makeBearerToken());
  EXPECT_TRUE(log->contains("Unable to create Bearer token: missing certificate, private key"));
}

// A file read as defaults would lose its platform id, URL and the rest to the next save: it is
// kept beside the new one, and never over a file kept before.
TEST(AgentConfigurationTest, AnUnreadableFileIsKeptAsideBeforeTheFirstSave) {
  const std::string registered = R"({"baseUrl": "https://server.example.com", "platformId": ")" +
                                 kPlatform.uuidString() + R"("})";
  struct Case {
    const char* name;
    std::string contents;
  };
  // Half of the registered text is no complete JSON, so it is rejected as a whole, although the
  // URL may still be legible in it. The space after \x02 matters: hexadecimal escapes take in all
  // digits that follow, and the "b" of "binary" is one.
  const Case cases[] = {
      {"cut short", registered.substr(0, registered.size() / 2)},
      {"not JSON", "\x01\x02 binary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRoot root;
    writeFile(root / kConfigFile, c.contents);
    // A file kept earlier already has the first name, so the new one must get the suffix "-2".
    writeFile(root / (kConfigFile + ".unreadable"), "kept by an earlier start");
    LogCapture log;
    AgentConfiguration config(kConfigFile);
    // The platform id stands in the text that was cut, yet the configuration starts without it:
    // nothing is salvaged from a rejected file.
    EXPECT_FALSE(config.platformId());
    EXPECT_EQ(readFile(root / kConfigFile), c.contents) << "reading alone changes nothing";

    config.updateInstallCode("CODE");
    // The first save is the moment at which the rejected file is moved aside, before the new one
    // takes its place.
    ASSERT_TRUE(config.save(kConfigFile));
    EXPECT_EQ(readFile(root / (kConfigFile + ".unreadable")), "kept by an earlier start");
    EXPECT_EQ(readFile(root / (kConfigFile + ".unreadable-2")), c.contents);
    EXPECT_TRUE(AgentConfiguration::load(kConfigFile));
    EXPECT_TRUE(
        log->contains("could not be read; it is kept as agentconfiguration.json"
                      ".unreadable-2 and a new one is saved in its place."));
    // Kept once: later saves just write.
    ASSERT_TRUE(config.save(kConfigFile));
    EXPECT_FALSE(std::filesystem::exists(root / (kConfigFile + ".unreadable-3")));
  }
}

// Covers both starts that need no kept file: one without any file and one with a file that reads
// well.
TEST(AgentConfigurationTest, AReadableOrMissingFileIsSavedWithoutKeepingAnything) {
  TestRoot root;
  std::filesystem::create_directories((root / kConfigFile).parent_path());
  {
    // The inner scope ends the first object, so the second starts from the file that the first one
    // saved.
    AgentConfiguration missing(kConfigFile);
    ASSERT_TRUE(missing.save(kConfigFile));
  }
  AgentConfiguration readable(kConfigFile);
  ASSERT_TRUE(readable.save(kConfigFile));
  // The file alone: defaults make no good copy.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator((root / kConfigFile).parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

// Every save keeps the text it wrote in a root-only copy beside the file. At the core daemon's
// start, a file that is rejected, holds only defaults, or is missing while the migration has
// nothing to start from is put back from that copy, when the copy is good and names a server,
// with one line; a rejected file is kept beside it. Members of the wrong type alone are taken
// from the copy, not read as their defaults. A copy that cannot be used leaves the file as it
// is, with one line saying that the agent must be registered again.
TEST(AgentConfigurationTest, ALostOrRejectedFileIsPutBackFromTheLastGoodCopyOfTheSaves) {
  const auto copy = AgentConfiguration::goodCopyFileOf(kConfigFile);
  EXPECT_EQ(copy, kAgentDir + "/agentconfiguration.lastgood.json");
  const std::vector<std::string> inputs{kInstallerFile, kLegacyFile};
  // Sets up a root as a registered machine has it, with the file and its good copy, and returns
  // the file's text for comparison. The copy is dated back an hour, so that a restored file that
  // takes over the copy's time can be told from one written just now.
  const auto registeredRoot = [&](TestRoot& root) {
    std::filesystem::create_directories((root / kConfigFile).parent_path());
    AgentConfiguration config(rawWith("https://server.example.com/Console"));
    config.updateEnabledPolicies({kPlatform});
    EXPECT_TRUE(config.save(kConfigFile));
    // Saved a while ago.
    std::filesystem::last_write_time(
        root / copy, std::filesystem::last_write_time(root / copy) - std::chrono::hours(1));
    return readFile(root / kConfigFile);
  };
  {
    TestRoot root;
    const auto saved = registeredRoot(root);
    // The copy has the same bytes as the file but stricter permissions. The mask 07777 includes
    // the set-id and sticky bits, so none of those may be set either.
    EXPECT_EQ(readFile(root / copy), saved);
    struct stat status {};
    ASSERT_EQ(::stat((root / copy).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
  }
  const auto remove = [](const std::filesystem::path& file) { std::filesystem::remove(file); };
  // Each case damages the file in one way and gives the log text that follows the file's name. The
  // last two leave one of the migration's inputs in place: then a missing file is the migration's
  // business, and nothing may be restored.
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& file)> damage;
    const char* line;  // empty: nothing is put back, and nothing logged
    const char* kept;  // what the file became beside it
  } cases[] = {
      {"emptied", [](const auto& file) { writeFile(file, ""); }, " could not be read (",
       ".unreadable"},
      {"cut", [](const auto& file) { writeFile(file, "{\"baseUrl\": \"https://serv"); },
       " could not be read (", ".unreadable"},
      {"garbage", [](const auto& file) { writeFile(file, "garbage \x01"); }, " could not be read (",
       ".unreadable"},
      {"a folder in its place",
       [&](const auto& file) {
         // The file has to go first, since a folder cannot be created at a name that is in use.
         remove(file);
         std::filesystem::create_directory(file);
       },
       " could not be read (", ".unreadable"},
      {"deleted", remove, " is missing; it was put back", nullptr},
      {"defaults written over it", [](const auto& file) { writeFile(file, "{}"); },
       " names no server and no platform; it was put back", nullptr},
      {"a member of the wrong type",
       [](const auto& file) {
         // Keeps all the other members and turns the list into a single text, so the file is valid
         // JSON with exactly one member of the wrong type.
         auto object = nlohmann::ordered_json::parse(readFile(file));
         object["enabledPolicies"] = kPlatform.uuidString();
         writeFile(file, JsonMembers::writeSettingsJson(object));
       },
       " has members of the wrong type (The member \"enabledPolicies\" is not an array of "
       "GUIDs.); they were taken",
       ".unreadable"},
      {"deleted, with the installer's file there",
       [&](const auto& file) {
         remove(file);
         writeFile(file.parent_path() / "agentconfig.json", "{}");
       },
       "", nullptr},
      {"deleted, with the legacy settings there",
       [&](const auto& file) {
         remove(file);
         writeFile(file.parent_path() / "qel-config.plist", "");
       },
       "", nullptr},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TestRoot root;
    const auto saved = registeredRoot(root);
    test.damage(root / kConfigFile);
    LogCapture log;
    const bool restored = AgentConfiguration::restoreFromGoodCopy(kConfigFile, inputs);
    // An empty line in the table marks the cases in which nothing is to be put back.
    EXPECT_EQ(restored, *test.line != '\0');
    if (!restored) {
      // In both of these cases the file was deleted, and it must still be missing afterwards.
      EXPECT_FALSE(std::filesystem::exists(root / kConfigFile));
      EXPECT_TRUE(log->lines().empty());
      continue;
    }
    EXPECT_EQ(readFile(root / kConfigFile), saved);
    // The restored file carries the copy's time from an hour ago, which a plain new write would
    // not.
    EXPECT_EQ(std::filesystem::last_write_time(root / kConfigFile),
              std::filesystem::last_write_time(root / copy));
    // A file that was deleted or held just defaults has nothing worth keeping, so the name with
    // ".unreadable" must not appear for those.
    EXPECT_EQ(std::filesystem::exists(root / (kConfigFile + ".unreadable")), test.kept != nullptr);
    EXPECT_EQ(log->lines().size(), 1u);
    EXPECT_TRUE(log->contains("The agent configuration " + kConfigFile + test.line));
    EXPECT_TRUE(log->contains("from its last good copy " + copy));
    EXPECT_EQ(AgentConfiguration(kConfigFile).baseUrl(), "https://server.example.com/Console");
  }
  // Ways in which the copy itself becomes unusable. The link points to a good copy, and the copy
  // with mode 0666 still has good contents, so these two are refused for what they are and not for
  // what they hold.
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& copy)> spoil;
  } spoiled[] = {
      {"no copy", remove},
      {"a copy others may change", [](const auto& file) { ::chmod(file.c_str(), 0666); }},
      {"a link",
       [](const auto& file) {
         std::filesystem::rename(file, file.string() + ".elsewhere");
         std::filesystem::create_symlink(file.string() + ".elsewhere", file);
       }},
      {"a rejected copy", [](const auto& file) { writeFile(file, "{"); }},
      {"a copy of defaults", [](const auto& file) { writeFile(file, "{}"); }},
  };
  for (const auto& spoil : spoiled) {
    for (const bool missing : {false, true}) {
      SCOPED_TRACE(std::string(spoil.name) + (missing ? ", file missing" : ", file rejected"));
      TestRoot root;
      registeredRoot(root);
      // The file is spoiled in both rounds and then removed in one of them, so each bad copy meets
      // both a rejected file and a missing one.
      writeFile(root / kConfigFile, "{");
      if (missing) remove(root / kConfigFile);
      spoil.spoil(root / copy);
      LogCapture log;
      EXPECT_FALSE(AgentConfiguration::restoreFromGoodCopy(kConfigFile, inputs));
      // A failed restore neither creates nor removes the file.
      EXPECT_EQ(std::filesystem::exists(root / kConfigFile), !missing);
      // A missing file without any copy is a first start's, which the migration makes.
      const bool told = !missing || std::string_view(spoil.name) != "no copy";
      // Of the combinations, just "no copy" with a missing file is silent; there the advice to
      // register again must be absent as well.
      EXPECT_EQ(log->lines().size(), told ? 1u : 0u);
      EXPECT_EQ(log->contains("its last good copy cannot be used (") &&
                    log->contains("): the agent runs on its defaults, without a server, and must "
                                  "be registered again."),
                told);
    }
  }
}

// Defaults, whether from a lost file or from a migration with nothing to read, are saved to the
// file but never over the last good copy. Anything but a file at the copy's name is moved aside
// at the next save, with one line, and the copy written again.
TEST(AgentConfigurationTest, DefaultsNeverOverwriteTheLastGoodCopyAndANonFileCopyIsWrittenAgain) {
  // The first block saves defaults in two ways, after a lost file and through a migration without
  // inputs, and compares the copy with its earlier text after both.
  const auto copy = AgentConfiguration::goodCopyFileOf(kConfigFile);
  {
    TestRoot root;
    std::filesystem::create_directories((root / kConfigFile).parent_path());
    AgentConfiguration registered(rawWith("https://server.example.com/Console"));
    ASSERT_TRUE(registered.save(kConfigFile));
    const auto saved = readFile(root / copy);
    std::filesystem::remove(root / kConfigFile);
    // Built after the file was removed, so it holds defaults, and its save must leave the copy
    // alone.
    AgentConfiguration lost(kConfigFile);
    ASSERT_TRUE(lost.save(kConfigFile));
    EXPECT_EQ(readFile(root / copy), saved);
    std::filesystem::remove(root / kConfigFile);
    AgentConfiguration migrated(kConfigFile);
    const auto migration = migrated.migrate(kInstallerFile, kLegacyFile, kConfigFile);
    // Needs a migration that succeeded and at the same time reports that it read nothing.
    ASSERT_TRUE(migration && !*migration);
    EXPECT_TRUE(std::filesystem::exists(root / kConfigFile));
    EXPECT_EQ(readFile(root / copy), saved);
  }
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& copy)> replace;
  } nonFiles[] = {
      {"a folder",
       [](const auto& file) {
         std::filesystem::create_directory(file);
         writeFile(file / "inside", "kept");
       }},
      {"a link", [](const auto& file) { std::filesystem::create_symlink("/etc/passwd", file); }},
      {"a fifo", [](const auto& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
  };
  for (const auto& nonFile : nonFiles) {
    SCOPED_TRACE(nonFile.name);
    TestRoot root;
    std::filesystem::create_directories((root / kConfigFile).parent_path());
    nonFile.replace(root / copy);
    AgentConfiguration config(rawWith("https://server.example.com/Console"));
    LogCapture log;
    ASSERT_TRUE(config.save(kConfigFile));
    // symlink_status looks at the name itself. A status that follows links would accept the link
    // to a regular file, and the test would pass without the copy having been replaced.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(root / copy)));
    EXPECT_EQ(readFile(root / copy), readFile(root / kConfigFile));
    // Again without following links, so that a link that was moved aside counts by its own name.
    EXPECT_TRUE(
        std::filesystem::exists(std::filesystem::symlink_status(root / (copy + ".unreadable"))));
    EXPECT_EQ(log->lines().size(), 1u);
    EXPECT_TRUE(log->contains("The last good copy " + copy +
                              " of the agent configuration was no file; it was moved to "
                              "agentconfiguration.lastgood.json.unreadable and is written again."));
    // Once a file, later saves just write it.
    ASSERT_TRUE(config.save(kConfigFile));
    // The second save finds a regular file at the copy's name, so nothing more is moved aside.
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::symlink_status(root / (copy + ".unreadable-2"))));
  }
}

// A running core daemon that finds its file rejected (emptied, cut, deleted, a folder in its
// place) writes it again at once from the values it holds, keeping a rejected file beside it; a
// readable file stays as it is, whatever it holds.
TEST(AgentConfigurationTest, ARejectedFileIsWrittenAgainFromTheValuesHeld) {
  // The flag kept says whether a rejected file must be left beside the new one; a deleted file
  // leaves nothing to keep.
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path& file)> reject;
    bool kept;
  } cases[] = {
      {"emptied", [](const auto& file) { writeFile(file, ""); }, true},
      {"cut", [](const auto& file) { writeFile(file, "{\"baseUrl\": "); }, true},
      {"deleted", [](const auto& file) { std::filesystem::remove(file); }, false},
      {"a folder in its place",
       [](const auto& file) {
         std::filesystem::remove(file);
         std::filesystem::create_directory(file);
       },
       true},
      // Read as its default, the list would enable no policy at all.
      {"a member of the wrong type",
       [](const auto& file) {
         writeFile(file, R"({"baseUrl": "https://server.example.com/Console", )"
                         R"("enabledPolicies": "2F0B3A61-1C9E-4B7A-9A53-7E1D0C5B8A42"})");
       },
       true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TestRoot root;
    std::filesystem::create_directories((root / kConfigFile).parent_path());
    AgentConfiguration config(rawWith("https://server.example.com/Console"));
    config.updateEnabledPolicies({kPlatform});
    ASSERT_TRUE(config.save(kConfigFile));
    // The file just saved reads well, so the guard leaves it alone. This shows that the rewrite
    // after the damage is caused by the damage.
    EXPECT_FALSE(config.rewriteIfRejected(kConfigFile));
    test.reject(root / kConfigFile);
    LogCapture log;
    EXPECT_TRUE(config.rewriteIfRejected(kConfigFile));
    // If the load fails, value_or gives an empty configuration, so the comparisons below fail
    // normally instead of reading a missing value.
    const auto written = AgentConfiguration::load(kConfigFile).value_or(RawConfig{});
    EXPECT_EQ(written.baseUrl, "https://server.example.com/Console");
    EXPECT_EQ(written.enabledPolicies, std::vector<Uuid>{kPlatform});
    EXPECT_EQ(std::filesystem::exists(root / (kConfigFile + ".unreadable")), test.kept);
    EXPECT_TRUE(log->contains("it was written again from the values the core daemon holds"));
  }
  TestRoot root;
  std::filesystem::create_directories((root / kConfigFile).parent_path());
  AgentConfiguration config(rawWith("https://server.example.com/Console"));
  // The file names a server other than the one held in memory. It reads well, so it wins and is
  // not overwritten.
  writeFile(root / kConfigFile, R"({"baseUrl": "https://another.example.com"})");
  EXPECT_FALSE(config.rewriteIfRejected(kConfigFile));
  EXPECT_EQ(readFile(root / kConfigFile), R"({"baseUrl": "https://another.example.com"})");
}

// At the core daemon's start, a member of the wrong type is taken from the last good copy where
// the copy has it of the right type. Else it is held at its default, which the guard's first look
// writes into the file (keeping the file aside), so that the enforcement family, which refuses a
// file with such a member, takes the file again; only the list of enabled policies, whose default
// enables none, is saved as the file had it, and the guard leaves it so.
TEST(AgentConfigurationTest, AMemberOfTheWrongTypeIsTakenFromTheCopyElseSavedAtItsDefault) {
  const auto copy = AgentConfiguration::goodCopyFileOf(kConfigFile);
  // A valid GUID, but given as a bare text where the member needs a list, so it counts as the
  // wrong type.
  const nlohmann::json text = "2F0B3A61-1C9E-4B7A-9A53-7E1D0C5B8A42";
  // The last case mixes both rules: the validation setting comes from the copy, which has the
  // integer 2, while the policies are a text in the copy too, so the file's own text is what
  // stays.
  const struct {
    const char* name;
    nlohmann::json file;                 // beside the server's URL
    std::optional<nlohmann::json> copy;  // beside the server's URL; none: no copy
    nlohmann::json saved;                // those members as the guard and the next save write them
    bool restored;
  } cases[] = {
      {"validation as true, the copy's 2",
       {{"validateServerCertificate", true}},
       nlohmann::json{{"validateServerCertificate", 2}},
       {{"validateServerCertificate", 2}},
       true},
      {"validation as true, no copy",
       {{"validateServerCertificate", true}},
       std::nullopt,
       {{"validateServerCertificate", 1}},
       false},
      {"validation as true, the copy's too",
       {{"validateServerCertificate", true}},
       nlohmann::json{{"validateServerCertificate", true}},
       {{"validateServerCertificate", 1}},
       false},
      {"the enabled policies as a text, no copy",
       {{"enabledPolicies", text}},
       std::nullopt,
       {{"enabledPolicies", text}},
       false},
      {"both, the copy's validation 2 and its enabled policies a text too",
       {{"validateServerCertificate", true}, {"enabledPolicies", text}},
       nlohmann::json{{"validateServerCertificate", 2}, {"enabledPolicies", "P2"}},
       {{"validateServerCertificate", 2}, {"enabledPolicies", text}},
       true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TestRoot root;
    // Takes the members by value, so adding the URL does not change the test table. The URL
    // matters because a copy that names no server is not used for a restore.
    const auto withServer = [](nlohmann::json members) {
      members["baseUrl"] = "https://server.example.com/Console";
      return members.dump();
    };
    writeFile(root / kConfigFile, withServer(test.file));
    if (test.copy) {
      // The mode is set to 0600 right after, since a copy that others may change would be refused
      // and the case would fail for the wrong reason.
      writeFile(root / copy, withServer(*test.copy));
      ::chmod((root / copy).c_str(), 0600);
    }
    EXPECT_EQ(AgentConfiguration::restoreFromGoodCopy(kConfigFile, {}), test.restored);
    AgentConfiguration config(kConfigFile);
    // A member that is missing from the file gives null here, so it shows up as a mismatch and
    // does not throw.
    const auto expectSaved = [&] {
      const auto saved = nlohmann::json::parse(readFile(root / kConfigFile));
      for (const auto& [member, value] : test.saved.items())
        EXPECT_EQ(saved.value(member, nlohmann::json()), value) << member;
    };
    // This is the guard's first look. With validation as true and no copy, it writes the default
    // 1; a text in place of the policies stays as it is.
    config.rewriteIfRejected(kConfigFile);
    expectSaved();
    ASSERT_TRUE(config.save(kConfigFile));
    expectSaved();
    // After the save the guard has nothing left to do, even where the policies are still a text.
    // Otherwise it would rewrite the file on each look.
    EXPECT_FALSE(config.rewriteIfRejected(kConfigFile));
  }
}

// While the daemon runs, root's correction of a member it could not read is what the next save
// writes: the guard has written any but the list of enabled policies at its default, and takes
// a list that now reads as the daemon's own. The policy cycle's list, even an empty one, is the
// daemon's own too.
TEST(AgentConfigurationTest, RootsCorrectionOfAMemberThatCouldNotBeReadIsWhatTheNextSaveWrites) {
  // Returns a function that runs later, inside the loop, so it captures the member and the value
  // by copy; the references to this call's arguments would be gone by then.
  const auto correctFile = [](const char* member, nlohmann::json value) {
    return [member, value](AgentConfiguration&, const std::filesystem::path& file) {
      auto object = nlohmann::json::parse(readFile(file));
      object[member] = value;
      writeFile(file, object.dump());
    };
  };
  const auto policies = nlohmann::json::array({kPlatform.uuidString()});
  // asRead is the wrong value the daemon starts with, correct changes it while the daemon runs,
  // and saved is what the file must hold in the end.
  const struct {
    const char* name;
    const char* member;
    nlohmann::json asRead;
    std::function<void(AgentConfiguration&, const std::filesystem::path&)> correct;
    nlohmann::json saved;
  } cases[] = {
      {"validation by root", "validateServerCertificate", true,
       correctFile("validateServerCertificate", 1), 1},
      {"enabled policies by root", "enabledPolicies", "P1",
       correctFile("enabledPolicies", policies), policies},
      {"enabled policies by the policy cycle", "enabledPolicies", "P1",
       [](AgentConfiguration& config, const auto&) {
         // An empty list set by the daemon counts as its own decision and is written as [],
         // replacing the text "P1" from the file.
         config.updateEnabledPolicies({});
         ASSERT_TRUE(config.save(kConfigFile));
       },
       nlohmann::json::array()},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    TestRoot root;
    // The JSON library reads a list of pairs that start with a text as an object, so this gives an
    // object with two members.
    writeFile(root / kConfigFile, nlohmann::json{{"baseUrl", "https://server.example.com/Console"},
                                                 {test.member, test.asRead}}
                                      .dump());
    AgentConfiguration config(kConfigFile);
    // The guard runs before the correction, as in a running daemon: it has already replaced a bad
    // validation value with the default.
    config.rewriteIfRejected(kConfigFile);
    test.correct(config, root / kConfigFile);
    // The corrected file reads well, so it is not rewritten. This look is also where a list that
    // now reads is taken over, so it has to come before the save below.
    EXPECT_FALSE(config.rewriteIfRejected(kConfigFile));
    // Changes a member that has nothing to do with the correction, so the save has something new
    // to write and must still carry the corrected value.
    config.updatePlatformId(kPlatform);
    ASSERT_TRUE(config.save(kConfigFile));
    EXPECT_EQ(nlohmann::json::parse(readFile(root / kConfigFile)).at(test.member), test.saved);
    EXPECT_EQ(AgentConfiguration::load(kConfigFile).value_or(RawConfig{}).platformId, kPlatform);
  }
}

// An unset time, zero and negative times all give the default of 86400 seconds, while the smallest
// positive case, 1 millisecond, is used and gives 0.001.
TEST(AgentConfigurationTest, ARegistrationTimeOfZeroOrLessCountsAsAbsent) {
  struct Case {
    std::optional<double> milliseconds;
    double seconds;
  };
  const Case cases[] = {{std::nullopt, 86400}, {0, 86400}, {-1, 86400},
                        {-86400000, 86400},    {1, 0.001}, {3600000, 3600}};
  for (const auto& c : cases) {
    // The value -999 merely labels the case without a time in failure messages; it is not passed
    // to the configuration.
    SCOPED_TRACE(c.milliseconds.value_or(-999));
    TestRoot root;
    RawConfig raw;
    raw.registerTimeMilliseconds = c.milliseconds;
    AgentConfiguration config(raw);
    EXPECT_EQ(config.registrationTime(), c.seconds);
    // The raw form holds the time in force and not the one given: for -1 it is 86400 * 1000 =
    // 86400000 milliseconds.
    EXPECT_EQ(config.rawConfigRepresentation().registerTimeMilliseconds, c.seconds * 1000);
  }
}
