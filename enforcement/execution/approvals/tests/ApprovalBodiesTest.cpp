/*
 * Checks the JSON bodies in which approval requests go to the server, the rule that finds a
 * program's bundle, and the answer built locally for an offline approval. The body tests take an
 * event from the shared test support, change some of its fields, pass it to a generator and parse
 * the text again or compare it whole. Order is part of what is checked, so bodies are mostly
 * parsed into ordered_json, which keeps insertion order where plain json sorts its keys. Absent
 * fields, an empty command line and text that is not UTF-8 are covered beside a full event.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/config/util/Uuid.h"
#include "enforcement/execution/approvals/ApprovalMetadata.h"
#include "enforcement/execution/approvals/ApprovalRequestBodies.h"
#include "enforcement/execution/approvals/ApprovalRequestResponse.h"
#include "enforcement/execution/approvals/ApprovalsWebClient.h"
#include "enforcement/execution/approvals/QELOfflineApprovalManager.h"
#include "enforcement/execution/approvals/tests/ApprovalTestSupport.h"
#include "testing/support/TempDir.h"

namespace {

using approval_tests::event;
using Entry = std::tuple<std::string, std::string, std::string>;  // name, value type, value

// The event carries digests in hex, while the body must carry the same bytes in Base64: the first
// three bytes, da 39 a3, become "2jmj", the start of the value expected below.
constexpr const char* kSha1Empty = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
constexpr const char* kSha512Empty =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec"
    "2f63b931bd47417a81a538327af927da3e";

const std::string kBase = "{urn://schemas.velmora.com/}";
const std::string kFvi = "{urn://schemas.velmora.com/fvi/}";

// Flattens "Metadata" into tuples so that a whole list can be compared at once, order included.
// The body must have that member, since a const lookup of a missing key is not allowed. The member
// names and the "$type" are checked here with EXPECT because ASSERT needs a function that returns
// void.
std::vector<Entry> entriesOf(const nlohmann::ordered_json& body) {
  std::vector<Entry> entries;
  for (const auto& entry : body["Metadata"]) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : entry.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"$type", "Name", "ValueType", "Value"}));
    EXPECT_EQ(entry["$type"], "http://schemas.velmora.com/dc/Parameters/:MetadataValue");
    entries.emplace_back(entry["Name"], entry["ValueType"], entry["Value"]);
  }
  return entries;
}

// A program inside an application bundle whose name, like the user's reason and the command
// line, holds a quote, a backslash, a line break and an escape character.
TEST(ApprovalBodiesTest, BodiesEscapeEveryCharacterAndKeepTheServersOrder) {
  // The bundle has to exist on disk, because the name and version facts expected below come from
  // its Info.plist and its directory name.
  testing_support::TempDir dir;
  const std::string odd = "Odd \"name\\ with\r\nline\x1b";
  const auto app = dir / (odd + ".app");
  const auto program = app / "Contents/MacOS/tool";
  testing_support::writeFile(program, "#!/bin/sh\n");
  testing_support::writeFile(app / "Contents/Info.plist",
                             "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
                             "<string>com.example.odd</string><key>CFBundleShortVersionString"
                             "</key><string>2.1</string><key>CFBundleVersion</key><string>210"
                             "</string></dict></plist>");
  // The ids, the user name and the SID in the expected list are the ones event() fills in; the
  // fields set from here on are the ones it leaves for the test.
  auto stored = event(program.string());
  stored.userJustification = odd;
  stored.commandLineArguments = "tool --name \"" + odd + "\"";
  stored.fileHashes = {{approval_tests::kSha1Id, kSha1Empty},
                       {approval_tests::kSha512Id, kSha512Empty}};
  stored.offlineApprovalFallbackAllowed = true;

  // The path is the program's own, but the fvi facts describe the bundle around it: the directory
  // name with and without ".app", then the identifier, the short version 2.1 and the build 210
  // from the plist. The SHA-1 digest appears twice, under its own name and under its algorithm id,
  // while SHA-512 appears under its id alone.
  const std::vector<Entry> golden{
      {kBase + "FilePath", "System.String", program.string()},
      {kFvi + "OriginalFilename", "System.String", odd + ".app"},
      {kFvi + "ProductName", "System.String", odd},
      {kFvi + "CompanyName", "System.String", "com.example.odd"},
      {kFvi + "ProductVersion", "System.String", "2.1"},
      {kFvi + "FileVersion", "System.String", "210"},
      {kBase + "UserReason", "System.String", odd},
      {kBase + "AgentId", "System.Guid", "5D0C2A8E-3B1F-4C6A-9E7D-2F8B1A0C4D6E"},
      {kBase + "PolicyId", "System.Guid", "A1B2C3D4-0000-4000-8000-0000000000A1"},
      {kBase + "UserName", "System.String", "alice"},
      {kBase + "UserSid", "System.String", "S-1-5-21-1-2-3-3001"},
      {kBase + "sha1", "System.String", "2jmj7l5rSw0yVb/vlWAYkK/YBwk="},
      {kBase + "Hash." + approval_tests::kSha1Id, "System.String", "2jmj7l5rSw0yVb/vlWAYkK/YBwk="},
      // A SHA-512 digest is longer than a line of wrapped Base64: it goes on one line.
      {kBase + "Hash." + approval_tests::kSha512Id, "System.String",
       "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwv"
       "Y7kxvUdBeoGlODJ6+SfaPg=="},
      {kBase + "Commandline", "System.String", "tool --name \"" + odd + "\""},
      {kBase + "OfflineFallbackEnabled", "System.String", "1"},
  };
  // Creating and querying send the same metadata; the two bodies differ just in the suffix of the
  // outer "$type".
  for (const auto& type :
       {qel::ApprovalRequestBodies::kRequestApproval, qel::ApprovalRequestBodies::kRequestsQuery}) {
    // A line break is itself below 0x20, so the loop that follows also rules out an indented,
    // multi-line body.
    const auto text = qel::ApprovalRequestBodies::generateHttpBodyFromEvent(stored, type);
    // Every control character is escaped: none stands raw in the text.
    for (const unsigned char c : text) ASSERT_GE(c, 0x20) << text;
    // The doubled backslash makes this a search for the six characters of the escape, not for the
    // control character.
    EXPECT_NE(text.find("\\u001b"), std::string::npos);
    EXPECT_NE(text.find("\\r\\n"), std::string::npos);
    const auto body = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"$type", "ApprovalTypeId", "UserSid", "Metadata"}));
    EXPECT_EQ(body["$type"], "http://schemas.velmora.com/dc/Agent/Services/Model/Registration/:" +
                                 std::string(type));
    EXPECT_EQ(body["ApprovalTypeId"], *stored.approvalTypeId);
    EXPECT_EQ(body["UserSid"], *stored.executingUserSID);
    EXPECT_EQ(entriesOf(body), golden);
  }
}

// The two top-level members stay in the body as empty strings, whereas metadata entries without a
// value disappear. An empty command line counts as absent, and with no file path there are neither
// path nor fvi entries, which leaves the agent, the policy and the user name.
TEST(ApprovalBodiesTest, WhatTheEventLacksIsLeftOutOrEmpty) {
  auto stored = event(std::nullopt);
  stored.approvalTypeId.reset();
  stored.executingUserSID.reset();
  stored.commandLineArguments = "";
  const auto body =
      nlohmann::ordered_json::parse(qel::ApprovalRequestBodies::generateHttpBodyFromEvent(
          stored, qel::ApprovalRequestBodies::kRequestApproval));
  EXPECT_EQ(body["ApprovalTypeId"], "");
  EXPECT_EQ(body["UserSid"], "");
  std::vector<std::string> names;
  for (const auto& [name, type, value] : entriesOf(body)) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{kBase + "AgentId", kBase + "PolicyId", kBase + "UserName"}));

  // A plain program outside any bundle reports itself and no bundle facts.
  const auto plain =
      nlohmann::ordered_json::parse(qel::ApprovalRequestBodies::generateHttpBodyFromEvent(
          event("/usr/bin/true"), qel::ApprovalRequestBodies::kRequestApproval));
  const auto entries = entriesOf(plain);
  ASSERT_GE(entries.size(), 3u);
  // With no bundle the file name serves for both facts, and "true" has no extension that could
  // make them differ.
  EXPECT_EQ(entries[1], (Entry{kFvi + "OriginalFilename", "System.String", "true"}));
  EXPECT_EQ(entries[2], (Entry{kFvi + "ProductName", "System.String", "true"}));
  EXPECT_EQ(std::get<0>(entries[3]), kBase + "AgentId");
}

// The bytes ff and fe cannot occur in UTF-8, so the text cannot be written as JSON. The generators
// must turn that into ApprovalBodyError with a fixed message; an exception of another type would
// escape the catch and fail the test.
TEST(ApprovalBodiesTest, TextThatIsNotUtf8MakesNoBody) {
  auto stored = event("/tmp/bad\xff\xfe");
  for (const auto& type :
       {qel::ApprovalRequestBodies::kRequestApproval, qel::ApprovalRequestBodies::kRequestsQuery}) {
    try {
      qel::ApprovalRequestBodies::generateHttpBodyFromEvent(stored, type);
      ADD_FAILURE() << "a body was made";
    } catch (const qel::ApprovalBodyError& error) {
      EXPECT_STREQ(error.what(), "Error creating approval request body");
    }
  }
  // The consumption body holds no path, so the bad bytes have to be in the SID to reach it.
  stored.executingUserSID = "S-1-\xff";
  EXPECT_THROW(qel::ApprovalRequestBodies::generateConsumeApprovalHttpBodyFromEvent(stored),
               qel::ApprovalBodyError);
}

// Compared as text, which fixes the member order and the lack of spaces. Without a SID the member
// is dropped and "$type" alone remains, unlike the request body, where a missing SID becomes an
// empty string.
TEST(ApprovalBodiesTest, TheConsumptionBodyIsCompact) {
  auto stored = event();
  EXPECT_EQ(qel::ApprovalRequestBodies::generateConsumeApprovalHttpBodyFromEvent(stored),
            "{\"$type\":\"http://schemas.velmora.com/dc/Agent/Services/Model/Registration/"
            ":ConsumeApprovalRequest\",\"UserSid\":\"S-1-5-21-1-2-3-3001\"}");
  stored.executingUserSID.reset();
  EXPECT_EQ(nlohmann::json::parse(
                qel::ApprovalRequestBodies::generateConsumeApprovalHttpBodyFromEvent(stored))
                .size(),
            1u);
}

// The innermost bundle wins: a program in Share.appex inside Mail.app belongs to Share.appex. The
// ending must close a path component, so "my.apple" and "relative.appdata" do not count, and a
// path without a bundle comes back unchanged.
TEST(ApprovalBodiesTest, TheBundleIsTheEnclosingApplicationOrExtension) {
  for (const auto& [path, bundle] : std::vector<std::pair<std::string, std::string>>{
           {"/Applications/Mail.app/Contents/MacOS/Mail", "/Applications/Mail.app"},
           {"/Applications/Mail.app", "/Applications/Mail.app"},
           {"/Applications/Mail.app/Contents/PlugIns/Share.appex/Contents/MacOS/Share",
            "/Applications/Mail.app/Contents/PlugIns/Share.appex"},
           {"/opt/my.apple/tool", "/opt/my.apple/tool"},
           {"relative.appdata/tool", "relative.appdata/tool"},
           {"/usr/bin/true", "/usr/bin/true"},
       })
    EXPECT_EQ(qel::ApprovalMetadata::bundlePathForFilePath(path), bundle) << path;
}

// The locally built object goes through the same ApprovalRequestResponse constructor as a server's
// JSON, so callers can treat both alike. Whether a code is passed decides between a PIN still to
// be generated and a PIN that is present.
TEST(ApprovalBodiesTest, AnOfflineAnswerIsShapedLikeAServerAnswer) {
  const auto stored = event();
  const qel::ApprovalRequestResponse withoutCode(
      qel::ApprovalsWebClient::createOfflineApprovalServerResponse(stored, std::nullopt),
      std::nullopt);
  EXPECT_TRUE(withoutCode.isValid());
  EXPECT_TRUE(withoutCode.isOfflineRequest());
  EXPECT_TRUE(withoutCode.isPendingPinGenerate());
  EXPECT_EQ(withoutCode.approvalStatus(), qel::ApprovalRequestResponse::kOfflinePinToGenerate);
  ASSERT_TRUE(withoutCode.approvalRequestId());
  // Parsing the id and printing it again must give the same text, which shows that it is a UUID in
  // the spelling uuidString() uses.
  EXPECT_EQ(*withoutCode.approvalRequestId(),
            zv::Uuid::parse(*withoutCode.approvalRequestId())->uuidString());

  const qel::ApprovalRequestResponse withCode(
      qel::ApprovalsWebClient::createOfflineApprovalServerResponse(stored, "ABC123"), std::nullopt);
  EXPECT_EQ(withCode.approvalStatus(), qel::ApprovalRequestResponse::kOfflinePinPresent);
  EXPECT_EQ(withCode.pinCode(), "ABC123");
  // Both answers come from one event, so a differing id means that a new one is made for each
  // call.
  EXPECT_NE(withCode.approvalRequestId(), withoutCode.approvalRequestId());
  EXPECT_EQ(withCode.metadata().at(kBase + "FilePath"), "/usr/local/bin/tool");
}

}  // namespace
