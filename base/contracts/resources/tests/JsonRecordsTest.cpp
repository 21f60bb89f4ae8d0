/*
 * Checks the namespace builders of DataContract and the JSON forms of two records that use them,
 * CredentialContract and PasswordChangeRequest. Dumped text is compared exactly, so key order and
 * letter case count as much as the values. Both records are also decoded from altered JSON to
 * settle which keys matter: a foreign $type is accepted, while the absence of a required key
 * fails.
 */
#include <gtest/gtest.h>

#include "base/contracts/DataContract.h"
#include "base/contracts/resources/CredentialContract.h"
#include "base/contracts/resources/PasswordChangeRequest.h"

using namespace zv;
using nlohmann::json;

TEST(JsonRecordsTest, NamespacesShareOneBase) {
  const std::string base(kDataContractNamespaceBase);
  EXPECT_TRUE(base.starts_with("http://"));
  // The helpers only join the base, their own segment and the argument. A colon or trailing slash
  // in the result comes from the caller, and an empty argument leaves the text ending in the
  // segment's slash.
  EXPECT_EQ(DataContract::agentNamespaceUrl(":AgentRegistration"),
            base + "/dc/Agent/:AgentRegistration");
  EXPECT_EQ(DataContract::namespaceUrl("X"), base + "/dc/X");
  EXPECT_EQ(DataContract::parameterNamespaceUrl("P/"), base + "/dc/Parameters/P/");
  EXPECT_EQ(DataContract::taskNamespaceUrl(""), base + "/dc/Task/");
  EXPECT_EQ(CredentialContract::typeNamespace(), base + "/dc/Agent/Security/:CredentialContract");
  EXPECT_EQ(PasswordChangeRequest::typeNamespace(),
            base + "/dc/Agent/LocalSecurity/Services/Model/:PasswordChangeRequest");
}

TEST(JsonRecordsTest, CredentialRecordReadsItsTwoKeysOnly) {
  const auto decoded = CredentialContract::fromJson(json::parse(
      R"({"$type":"http://elsewhere/:Other","UserName":"svc","PasswordBase64Cms":"AAEC"})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->username(), "svc");
  EXPECT_EQ(decoded->passwordBase64(), "AAEC");
  EXPECT_EQ(decoded->dataContractNamespace(), CredentialContract::typeNamespace());
  EXPECT_EQ(decoded->toJson().dump(), R"({"UserName":"svc","PasswordBase64Cms":"AAEC"})");
  EXPECT_EQ(CredentialContract::fromJson(json::parse(decoded->toJson().dump())), *decoded);
  EXPECT_TRUE(
      CredentialContract::fromJson(json::parse(R"({"UserName":"","PasswordBase64Cms":""})")));

  // Keys match by exact case, both must be present, the values must be strings and the top level
  // must be an object. The empty strings accepted above show that content is not checked.
  for (const char* body :
       {R"({"userName":"svc","PasswordBase64Cms":"A"})", R"({"UserName":"svc","Password":"A"})",
        R"({"UserName":5,"PasswordBase64Cms":"A"})", R"([])"}) {
    EXPECT_FALSE(CredentialContract::fromJson(json::parse(body))) << body;
  }
}

TEST(JsonRecordsTest, PasswordChangeRequestWritesItsTypeAndUpperCaseGuid) {
  const PasswordChangeRequest request("ZW5jcnlwdGVk",
                                      uuidLiteral("a1b2c3d4-0000-4000-8000-0000000000aa"), 500);
  const auto body = request.toJson().dump();
  EXPECT_EQ(body, "{\"$type\":\"" + PasswordChangeRequest::typeNamespace() +
                      "\",\"EncryptedPasswordBase64\":\"ZW5jcnlwdGVk\","
                      "\"EncryptionProviderItemId\":\"A1B2C3D4-0000-4000-8000-0000000000AA\","
                      "\"UserRid\":500}");

  // The foreign type is dropped on decoding and the record's own is written again, so the output
  // equals the first body.
  auto other = json::parse(body);
  other["$type"] = "http://elsewhere/:Other";
  const auto decoded = PasswordChangeRequest::fromJson(other);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->toJson().dump(), body);
  other.erase("$type");
  EXPECT_TRUE(PasswordChangeRequest::fromJson(other));
  other.erase("UserRid");
  EXPECT_FALSE(PasswordChangeRequest::fromJson(other));

  EXPECT_EQ(request.description(),
            "Password Change Request\nnamespace: " + PasswordChangeRequest::typeNamespace() +
                "\nencryptedPasswordBase64: ZW5jcnlwdGVk\n"
                "encryptionProviderItemId: A1B2C3D4-0000-4000-8000-0000000000AA\nuserRid: 500");
}
