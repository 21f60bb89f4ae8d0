/*
 * Tests three settings readers that treat bad input differently. RawConfig parses JSON leniently:
 * it drops a member it can't read, reports it through Problems and keeps the others. AgentConfig
 * and QelConfig decode JSON and property lists strictly, so one member of the wrong type fails the
 * whole decode. Most cases pass literals straight to parse or decode. The tests that read
 * installed files create a TestRoot first, write beneath it, and only then call load or
 * printDescription.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/config/settings/AgentConfig.h"
#include "base/config/settings/JsonMembers.h"
#include "base/config/settings/QelConfig.h"
#include "base/config/settings/RawConfig.h"
#include "base/security/HashAlgorithm.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using testing_support::TestRoot;
using testing_support::writeFile;

namespace {
// Both ids form the default list of allowed signature algorithms, in this order; the second alone
// is the default for event signatures.
const char* kSha1Alg = "BC4EBC42-ACFC-4A51-90C3-4DE2F09486D5";
const char* kSha256Alg = "CCA0ED19-C894-4E75-89B2-ABAD4D4634D2";
}  // namespace

// One member of the wrong type is left out, and named; the server URL and install code stay.
TEST(RawConfigTest, ABadMemberIsLeftOutAndTheRestKept) {
  // Each value is raw JSON text spliced in after the colon, so string values carry their own
  // quotes. The rows show how narrow the accepted forms are: a date with fractional seconds or
  // without a T and offset is refused, as is a UUID in braces, and one bad element costs the whole
  // enabledPolicies array.
  const struct {
    const char* member;
    const char* value;
  } bad[] = {
      {"validateServerCertificate", "true"},
      {"validateServerCertificate", "1.5"},
      {"clientItemsLastUpdated", R"("2024-01-31T08:15:00.123Z")"},
      {"clientItemsLastUpdated", R"("2024-01-31 08:15:00")"},
      {"agentId", R"("{03DEBC44-CCE2-4D54-AF48-E809CD06771D}")"},
      {"enabledPolicies", R"(["03DEBC44-CCE2-4D54-AF48-E809CD06771D", "x"])"},
      {"showMenuBarIcon", "1"},
      {"installCode", "5"},
  };
  for (const auto& [member, value] : bad) {
    SCOPED_TRACE(std::string(member) + ": " + value);
    RawConfig::Problems problems;
    const auto raw = RawConfig::parse(
        std::string(R"({"baseUrl": "https://a.example.com", "installCode": "CODE", ")") + member +
            "\": " + value + "}",
        &problems);
    ASSERT_TRUE(raw) << raw.error();
    EXPECT_EQ(raw->baseUrl, "https://a.example.com");
    // The installCode row puts that key in the document twice, first as "CODE" and then as 5, so
    // the good value can't be expected to survive there.
    if (std::string_view(member) != "installCode") {
      EXPECT_EQ(raw->installCode, "CODE");
    }
    // Exactly one problem must be recorded; the assert also stops the test before an empty list is
    // indexed.
    ASSERT_EQ(problems.badMembers.size(), 1u);
    EXPECT_EQ(problems.badMembers[0].member, member);
    EXPECT_NE(problems.badMembers[0].description.find(member), std::string::npos);
  }
  // A root that isn't an object, or truncated JSON, fails the parse outright, since there are no
  // members to salvage.
  for (const char* text : {"[]", R"({"baseUrl": )"})
    EXPECT_FALSE(RawConfig::parse(std::string_view(text))) << text;
}

TEST(RawConfigTest, NullIsAbsentAndUnknownMembersAreDropped) {
  RawConfig::Problems problems;
  auto raw = RawConfig::parse(std::string_view(
                                  R"({"baseUrl": null, "installCode": "A1", "futureMember": 3,
          "agentId": "03debc44-cce2-4d54-af48-e809cd06771d", "validateServerCertificate": 0,
          "dkwImmediateTaskExecutionPollingIntervalMilliseconds": 1000,
          "clientItemsLastUpdated": "2024-01-31T10:15:00+02:00"})"),
                              &problems);
  ASSERT_TRUE(raw) << raw.error();
  EXPECT_TRUE(problems.badMembers.empty());
  // Unknown names are reported apart from bad members, so a newer file doesn't look damaged.
  EXPECT_EQ(problems.unknownMembers, std::vector<std::string>{"futureMember"});
  EXPECT_FALSE(raw->baseUrl);
  EXPECT_EQ(raw->validateServerCertificate, 0);
  // The offset is applied on reading: 10:15 at +02:00 comes back as 08:15 in UTC.
  EXPECT_EQ(JsonMembers::formatInternetDate(*raw->clientItemsLastUpdated), "2024-01-31T08:15:00Z");
  const std::string written = raw->serialized();
  EXPECT_EQ(written.find("futureMember"), std::string::npos);
  EXPECT_NE(written.find("\"03DEBC44-CCE2-4D54-AF48-E809CD06771D\""), std::string::npos);
  // Absent members are left out when writing, so the null baseUrl doesn't reappear as a null.
  EXPECT_EQ(written.find("null"), std::string::npos);
  // Writing and reading again must give an equal object, even though the id's case and the date's
  // offset were normalized.
  EXPECT_EQ(RawConfig::parse(written).value(), *raw);
}

TEST(RawConfigTest, WriterEscapesSlashesAndKeepsFileOrder) {
  RawConfig raw;
  raw.showMenuBarIcon = true;
  raw.baseUrl = "https://server.example.com/Console";
  const std::string text = raw.serialized();
  // JSON allows a slash to be written as \/, and a parser turns it back into a plain slash, which
  // the last check relies on.
  EXPECT_NE(text.find(R"("https:\/\/server.example.com\/Console")"), std::string::npos);
  EXPECT_LT(text.find("baseUrl"), text.find("showMenuBarIcon"));
  EXPECT_EQ(RawConfig::parse(text)->baseUrl, raw.baseUrl);
}

// An unset validateServerCertificate stays distinguishable from an explicit 0, while the delay,
// interval and algorithm lists are filled with defaults.
TEST(AgentConfigTest, EmptyObjectGivesEveryDefaultAndValidationStaysUnset) {
  auto config = AgentConfig::decode(nlohmann::json::object());
  ASSERT_TRUE(config);
  EXPECT_FALSE(config->dkwBaseUrl);
  EXPECT_EQ(config->loginProcessingDelaySeconds, 30);
  EXPECT_FALSE(config->validateServerCertificate);
  EXPECT_EQ(config->dkwImmediateTaskExecutionPollingIntervalMilliseconds, 300000);
  // Vector equality compares order too, so reordering the defaults fails here.
  EXPECT_EQ(config->allowedClientItemSignatureAlgorithmIds,
            (std::vector<Uuid>{uuidLiteral(kSha1Alg), uuidLiteral(kSha256Alg)}));
  EXPECT_EQ(config->eventSignatureAlgorithmId, uuidLiteral(kSha256Alg));
  EXPECT_EQ(config->inventoryHashAlgorithmIds,
            (std::vector<Uuid>{HashAlgorithm::md5().uuid(), HashAlgorithm::sha1().uuid(),
                               HashAlgorithm::sha256().uuid()}));
}

// Null counts as absent and is accepted, but an empty string is not a missing UUID and is refused.
// Certificate validation takes a number such as 2, not a JSON boolean.
TEST(AgentConfigTest, DecodingRules) {
  struct Case {
    const char* json;
    bool accepted;
  } cases[] = {
      {R"({"loginProcessingDelayS": null, "dkwBaseUrl": null})", true},
      {R"({"allowedClientItemSignatureAlgorithmIds": []})", true},
      {R"({"validateServerCertificate": 2})", true},
      {R"({"validateServerCertificate": true})", false},
      {R"({"platformId": ""})", false},
      {R"({"platformId": "{03DEBC44-CCE2-4D54-AF48-E809CD06771D}"})", false},
      {R"({"installCode": 12})", false},
      {R"([1, 2])", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AgentConfig::decode(nlohmann::json::parse(c.json)).has_value(), c.accepted) << c.json;
  // An explicit empty list is kept and doesn't fall back to the two default algorithms. The 99
  // under this key doesn't reach the field of the same name, which keeps its default of 30.
  auto config = AgentConfig::decode(nlohmann::json::parse(
      R"({"allowedClientItemSignatureAlgorithmIds": [], "loginProcessingDelaySeconds": 99})"));
  EXPECT_TRUE(config->allowedClientItemSignatureAlgorithmIds.empty());
  EXPECT_EQ(config->loginProcessingDelaySeconds, 30);
}

TEST(AgentConfigTest, PrintsTheInstalledFile) {
  TestRoot root;
  std::ostringstream missing;
  // With no file in the new root, the failure is reported as text in the stream.
  AgentConfig::printDescription(missing);
  EXPECT_NE(missing.str().find("Cannot read"), std::string::npos);
  // printDescription takes no path, so the file has to sit exactly here under the test root.
  writeFile(root / "/Library/Application Support/Velmora/Agent/agentconfig.json",
            R"({"dkwBaseUrl": "https://s.example.com", "validateServerCertificate": 2,
                "platformId": "03debc44-cce2-4d54-af48-e809cd06771d"})");
  std::ostringstream out;
  AgentConfig::printDescription(out);
  // The stored number 2 is printed as True, and the absent installCode below as the word empty.
  EXPECT_NE(out.str().find("validateServerCertificate: True\n"), std::string::npos);
  EXPECT_NE(out.str().find("platformId: 03DEBC44-CCE2-4D54-AF48-E809CD06771D\n"),
            std::string::npos);
  EXPECT_NE(out.str().find("installCode: empty\n"), std::string::npos);
}

TEST(QelConfigTest, ReadsABinaryListMadeByTheConverter) {
  TestRoot root;
  const auto xml = root / "/tmp/qel.xml";
  writeFile(xml, R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>base_url</key><string>https://old.example.com</string>
<key>machine_id</key><string>03debc44-cce2-4d54-af48-e809cd06771d</string>
<key>last_updated</key><date>2023-05-01T10:00:00Z</date>
<key>enabled_policies</key><array><string>80B3A7E5-B5EB-4A09-84B9-F2C0D06DCD26</string></array>
<key>client_items_db</key><string>/Library/Application Support/Quarvent/ClientItems/x.db</string>
</dict></plist>)");
  const std::string logical = "/Library/Application Support/Velmora/Agent/qel-config.plist";
  // The converter writes the output file itself, so its directory must exist beforehand.
  std::filesystem::create_directories((root / logical).parent_path());
  auto converted = platform::runCommand(
      {"plistutil", "-i", xml.string(), "-o", (root / logical).string(), "-f", "bin"});
  // Stopping here keeps a converter that didn't start or exited with an error from looking like a
  // fault in the loader.
  ASSERT_TRUE(converted && converted->exitedWith(0));

  // load gets the path without the test root, although the file was written beneath that root.
  auto config = QelConfig::load(logical);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->agentId->uuidString(), "03DEBC44-CCE2-4D54-AF48-E809CD06771D");
  EXPECT_EQ(config->enabledPolicies.size(), 1u);
  EXPECT_FALSE(config->serverId);
  std::ostringstream out;
  QelConfig::printDescription(out);
  EXPECT_NE(out.str().find("last_updated: 2023-05-01 10:00:00 +0000\n"), std::string::npos);
  EXPECT_NE(out.str().find("server_id: empty\n"), std::string::npos);
}

TEST(QelConfigTest, OneBadMemberRejectsTheFile) {
  using platform::PlistValue;
  // An accepted dictionary comes first, showing that the refusals below stem from the values. Its
  // base_url of "x" also shows that decoding doesn't demand a well-formed URL.
  const PlistValue::Dictionary good{{"base_url", "x"}};
  EXPECT_TRUE(QelConfig::decode(PlistValue(good)));
  EXPECT_FALSE(QelConfig::decode(PlistValue(PlistValue::Dictionary{{"server_id", "not a guid"}})));
  EXPECT_FALSE(QelConfig::decode(PlistValue(PlistValue::Dictionary{{"last_updated", "2023"}})));
  EXPECT_FALSE(QelConfig::decode(PlistValue(PlistValue::Dictionary{{"enabled_policies", "x"}})));
  EXPECT_FALSE(QelConfig::decode(PlistValue(PlistValue::Array{})));
  const auto empty = QelConfig::decode(PlistValue(PlistValue::Dictionary{}));
  ASSERT_TRUE(empty);
  // Absent members are omitted on encoding, but enabled_policies is written even when empty, so an
  // empty dictionary doesn't encode back to itself.
  EXPECT_EQ(empty->encode(),
            PlistValue(PlistValue::Dictionary{{"enabled_policies", PlistValue::Array{}}}));
}
