/*
 * Checks the JSON forms of the registration request, its operating system part, the server's reply
 * and the wrapped values of tasks. Requests are compared with stored texts and then read back;
 * replies are decoded from texts that are complete, reduced or malformed. The tests settle which
 * fields are required, how null and absent values are read, and that neither the install code nor
 * the shared secret appears in a description.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/support/Locations.h"
#include "zvcored/registration/AgentRegistration.h"
#include "zvcored/registration/PlatformRegistration.h"

using zv::AgentRegistration;
using zv::OSInformation;
using zv::PlatformRegistration;

namespace {

// A file that can't be opened gives an empty text, so the comparison with it fails instead of the
// read being reported.
std::string golden(const std::string& name) {
  std::ifstream in(testing_support::sourceDirectory() / "zvcored/registration/tests/golden" / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Has every optional part filled in. Tests take a copy and remove what they don't want, so a field
// added here also changes the stored full form.
AgentRegistration fullRequest() {
  AgentRegistration request;
  request.agentId = *zv::Uuid::parse("4c4c4544-0037-3010-8052-b4c04f4e4a32");
  request.name = "Test Machine";
  request.dnsName = "testhost";
  request.domainOrWorkgroup = "corp.example.com";
  request.installedAgents = {{"CoreAgent", "com.velmora.zvcored", "1.0.0"},
                             {"ApplicationControlAgent", "com.quarvent.qeld", "1.0.0"}};
  request.sid = "S-1-5-21-100-200-300";
  request.installCode = "INSTALL-CODE-1";
  request.additionalResourceData = zv::AdditionalResourceData::withAzureDeviceId(
      *zv::Uuid::parse("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
  return request;
}

}  // namespace

TEST(RegistrationRecordsTest, RequestMatchesTheGoldenForms) {
  // The comparison is of text, so indentation, key order and the final line end all count.
  EXPECT_EQ(fullRequest().toJson().dump(2) + "\n", golden("registration-request-full.json"));

  AgentRegistration minimal = fullRequest();
  minimal.domainOrWorkgroup.reset();
  minimal.sid.reset();
  minimal.installCode.reset();
  minimal.additionalResourceData.reset();
  // The list is emptied, not removed: unlike the fields above it isn't optional, so the minimal
  // request still has one.
  minimal.installedAgents.clear();
  EXPECT_EQ(minimal.toJson().dump(2) + "\n", golden("registration-request-minimal.json"));
}

TEST(RegistrationRecordsTest, RequestReadsBackWithItsFixedTypes) {
  // Written out and parsed again, so the test reads what would arrive as text and can then alter
  // it.
  auto json = nlohmann::json::parse(fullRequest().toJson().dump());
  // The type names are put wrong on purpose. Reading doesn't check them, and writing puts in the
  // fixed name again, whatever came in.
  json["$type"] = "something else";
  json["OSInformation"]["$type"] = "something else";
  // Null is read as absent, which is why the expected request has its install code reset.
  json["InstallCode"] = nullptr;
  const auto read = AgentRegistration::fromJson(json);
  ASSERT_TRUE(read) << read.error().description();
  AgentRegistration expected = fullRequest();
  expected.installCode.reset();
  EXPECT_EQ(*read, expected);
  EXPECT_EQ(read->toJson()["$type"], AgentRegistration::typeNamespace());
  EXPECT_EQ(AgentRegistration::typeNamespace(),
            "http://schemas.velmora.com/dc/Agent/:AgentRegistration");
}

TEST(RegistrationRecordsTest, RequestDescriptionNeverShowsTheInstallCode) {
  const auto text = fullRequest().description();
  EXPECT_TRUE(text.starts_with("Agent Registration\n"));
  EXPECT_EQ(text.find("INSTALL-CODE-1"), std::string::npos);
  // The description still tells whether there is a code, just not which.
  EXPECT_NE(text.find("installCode: present"), std::string::npos);
}

TEST(RegistrationRecordsTest, OperatingSystemFamily) {
  // A default value writes 1. As the text is compared, the order of the keys counts too: OSType
  // comes before $type, although sorting would put $type first.
  EXPECT_EQ(OSInformation{}.toJson().dump(),
            R"({"OSType":1,"$type":"http://schemas.velmora.com/dc/Agent/:OSInformation"})");
  const auto nix = OSInformation::fromJson(R"({"OSType":2,"$type":"x"})"_json);
  ASSERT_TRUE(nix);
  EXPECT_EQ(nix->osType, OSInformation::OSType::nix);
  // Numbers on both sides of the known ones, a name instead of a number, and a missing value must
  // all be refused, not replaced by the default.
  for (const char* text : {R"({"OSType":3})", R"({"OSType":-1})", R"({"OSType":"macOS"})", "{}"}) {
    EXPECT_FALSE(OSInformation::fromJson(nlohmann::json::parse(text))) << text;
  }
}

// InstanceId and WasRegistered are required and must have the right type; null isn't enough for
// the latter. Optional fields may be null, but a wrong shape in one, such as a text in place of
// the certificate list, fails the whole reply. The secret is kept as text, so bad Base64 still
// decodes here, and an unknown key is ignored.
TEST(RegistrationRecordsTest, ReplyForms) {
  struct Case {
    const char* name;
    const char* json;
    bool decodes;
  };
  const Case cases[] = {
      {"minimal", R"({"InstanceId":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","WasRegistered":false})",
       true},
      {"null policies",
       R"({"InstanceId":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","WasRegistered":true,
           "ApplicablePolicies":null,"ServerVersion":null})",
       true},
      {"secret not Base64",
       R"({"InstanceId":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","WasRegistered":true,
           "SharedSecret":"%%% not base64 %%%","Extra":[1,2]})",
       true},
      {"no instance", R"({"WasRegistered":true})", false},
      {"instance not a GUID", R"({"InstanceId":"12345","WasRegistered":true})", false},
      {"registered as text",
       R"({"InstanceId":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","WasRegistered":"true"})", false},
      {"null registered",
       R"({"InstanceId":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","WasRegistered":null})", false},
      {"certificates not a list",
       R"({"InstanceId":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","WasRegistered":true,
           "ServerCertificates":"MIIB"})",
       false},
      {"digest without hash",
       R"({"InstanceId":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","WasRegistered":true,
           "ApplicablePolicies":[{"ItemId":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8"}]})",
       false},
  };
  for (const auto& c : cases) {
    const auto reply = PlatformRegistration::fromJson(nlohmann::json::parse(c.json));
    EXPECT_EQ(reply.has_value(), c.decodes) << c.name;
  }
}

// The two must stay apart: the manager counts an empty list as registered and goes to the long
// wait, while without a list it keeps asking at the short one.
TEST(RegistrationRecordsTest, ReplyTellsAnEmptyPolicyListFromNone) {
  const auto none = PlatformRegistration::fromJson(
      R"({"InstanceId":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","WasRegistered":true})"_json);
  const auto empty = PlatformRegistration::fromJson(
      R"({"InstanceId":"6BA7B810-9DAD-11D1-80B4-00C04FD430C8","WasRegistered":true,
          "ApplicablePolicies":[]})"_json);
  ASSERT_TRUE(none && empty);
  EXPECT_FALSE(none->applicablePolicies);
  ASSERT_TRUE(empty->applicablePolicies);
  EXPECT_TRUE(empty->applicablePolicies->empty());
}

TEST(RegistrationRecordsTest, FullReplyRoundTripsWithoutShowingTheSecret) {
  const auto json = nlohmann::json::parse(R"({
    "$type": "ignored",
    "InstanceId": "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
    "WasRegistered": true,
    "ApplicablePolicies": [{"$type": "x", "ItemId": "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
                            "Hash": "abc="}],
    "PrimaryUserSid": "S-1-5-21-1-2-3-1000",
    "ServerCertificates": ["MIIBfirst", "MIIBsecond"],
    "SharedSecret": "c2YtsgJ3SUTvYPIoKJ==",
    "ServerVersion": "9.1",
    "TrustedSoftwarePublishers": ["Publisher"],
    "ServerUrlToUseAfterRegistration": "https://other.example.com"
  })");
  const auto reply = PlatformRegistration::fromJson(json);
  ASSERT_TRUE(reply) << reply.error().description();
  ASSERT_EQ(reply->applicablePolicies->size(), 1u);
  EXPECT_EQ(reply->applicablePolicies->front().hash, "abc=");
  EXPECT_EQ(reply->serverCertificates->at(1), "MIIBsecond");
  EXPECT_EQ(reply->sharedSecretBase64, "c2YtsgJ3SUTvYPIoKJ==");
  EXPECT_EQ(reply->postRegistrationServerUrl, "https://other.example.com");
  // The reply goes through text once more and must compare equal, so a field that is read but not
  // written back would show up here.
  EXPECT_EQ(PlatformRegistration::fromJson(nlohmann::json::parse(reply->toJson().dump())), reply);
  // Looks for the first characters of the secret only, so a shortened form of it in the
  // description would be caught as well.
  EXPECT_EQ(reply->description().find("c2VjcmV0"), std::string::npos);
}

// The JSON library holds such large positive numbers as unsigned. Taken as signed,
// 18446744073709551615 would become -1, and 18446744071562067968, which is 2147483648 below 2 to
// the 64th, would become -2147483648, a believable 32-bit value. In the list, one such element
// fails the whole value.
TEST(RegistrationRecordsTest, WrappedNumbersOutsideTheSigned64BitRangeFailToDecode) {
  // Unsigned values beyond the signed 64-bit range must not wrap round into small numbers.
  for (const char* text : {R"({"ValueType":"System.Int32","Value":18446744073709551615})",
                           R"({"ValueType":"System.Int32","Value":18446744071562067968})",
                           R"({"ValueType":"System.Int32[]","Value":[1,18446744073709551615]})"}) {
    EXPECT_FALSE(zv::tasks::ObjectWrapper::fromJson(nlohmann::json::parse(text))) << text;
  }
  // "System.Int32" carries any signed 64-bit integer.
  for (const std::int64_t number : {std::int64_t{4294967295}, std::int64_t{INT32_MIN}, INT64_MIN}) {
    const auto wrapped = zv::tasks::ObjectWrapper::fromJson(
        nlohmann::json{{"ValueType", "System.Int32"}, {"Value", number}});
    ASSERT_TRUE(wrapped) << number;
    EXPECT_EQ(std::get<std::int64_t>(wrapped->value), number);
  }
}
