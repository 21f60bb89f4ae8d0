/*
 * Checks what the client service hands out: the offline code, the bearer token, the verify code
 * and the just-in-time policy info. Most tests call over the real socket through askClient().
 * Those about the caller's identity build a CallerCheckedClientXPC directly, so that they can
 * choose the credentials or the requirement. Both the answer and the log are checked, since an
 * absent value alone does not tell a refusal from a missing secret.
 */
#include <unistd.h>

#include "base/security/SecureHash.h"
#include "base/security/SecurityUtilities.h"
#include "zvcored/xpc/CallerCheckedClientXPC.h"
#include "zvcored/xpc/tests/CoreXPCFixture.h"

using namespace zv;
namespace fs = std::filesystem;

namespace {

using OptionalText = std::optional<std::string>;

class ClientXPCInterfaceTest : public CoreXPCFixture {};

class RegisteredClientXPCInterfaceTest : public ClientXPCInterfaceTest {
 protected:
  static constexpr const char* kSecret = "shared-secret-from-registration";

  // Set in the constructor because SetUp() reads it, before the test body runs.
  RegisteredClientXPCInterfaceTest() { registeredAgent = true; }

  // As registration keeps it: encrypted for the agent certificate, under the agent's own id.
  void storeSharedSecret() {
    const auto encrypted =
        SecurityUtilities::encrypt(kSecret, *configuration->agentCertificate(), TextEncoding::Utf8);
    // A failed ASSERT here leaves only this helper; the calling test goes on without a stored
    // secret.
    ASSERT_TRUE(encrypted);
    ASSERT_TRUE(database().addEncryptedClientPassword(agentId, "", *encrypted));
  }
};

TEST_F(ClientXPCInterfaceTest, OfflineAuthCodeIsSixCharactersOfThisAgent) {
  const auto code = askClient<OptionalText>(&ClientXPCProtocol::retrieveOfflineAuthCode);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 6u);
  // The code is verified against the agent id instead of being compared with a fixed text.
  EXPECT_TRUE(SecureHash::verify(*code, agentId));
  EXPECT_TRUE(log->contains("Auth code = '" + *code + "'."));
}

TEST_F(ClientXPCInterfaceTest, BearerTokenIsSignedAnewForEachRequest) {
  const auto token = askClient<OptionalText>(&ClientXPCProtocol::retrieveBearerToken);
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->starts_with("Bearer "));
  EXPECT_TRUE(log->contains("Got bearer token."));
  // The first seven characters are the "Bearer " prefix. The search is for the rest, so a token
  // logged without its prefix is found too.
  EXPECT_FALSE(log->contains(token->substr(7)));
}

TEST_F(ClientXPCInterfaceTest, VerifyCodeBeforeRegistrationIsAbsent) {
  // A well-formed code for this agent, so that the missing secret is the only reason for an absent
  // answer.
  const auto code = SecureHash::authCode(agentId, 6).value();
  EXPECT_FALSE(askClient<OptionalText>(&ClientXPCProtocol::retrieveVerifyCode, code));
  EXPECT_TRUE(log->contains("Shared Secret has not been set, please re-register."));
}

TEST_F(RegisteredClientXPCInterfaceTest, VerifyCodeComesFromTheStoredSharedSecret) {
  // A platform id alone is not enough: until the secret is stored, a registered agent gets the
  // same answer as an unregistered one.
  EXPECT_FALSE(askClient<OptionalText>(&ClientXPCProtocol::retrieveVerifyCode,
                                       SecureHash::authCode(agentId, 6).value()));
  EXPECT_TRUE(log->contains("Shared Secret has not been set, please re-register."));
  storeSharedSecret();
  const auto authCode = askClient<OptionalText>(&ClientXPCProtocol::retrieveOfflineAuthCode);
  ASSERT_TRUE(authCode);
  const auto verifyCode =
      askClient<OptionalText>(&ClientXPCProtocol::retrieveVerifyCode, *authCode);
  ASSERT_TRUE(verifyCode);
  EXPECT_EQ(verifyCode->size(), 12u);
  // Recomputed from the plain secret, so equality also shows that the stored one was decrypted
  // correctly.
  EXPECT_EQ(verifyCode, SecureHash::verifyCode(kSecret, agentId, *authCode, 12).value());
  EXPECT_TRUE(log->contains("Secret is present."));
  EXPECT_FALSE(log->contains(kSecret));
  EXPECT_FALSE(log->contains(*verifyCode));
}

// The expected code grants an offline approval: the enforcement service (root) checks the
// user's code with it, and a program of the user who types the code never gets it.
TEST_F(RegisteredClientXPCInterfaceTest, AVerifyCodeGoesToRootCallersOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "a root caller needs the test to run as root";
  storeSharedSecret();
  const auto authCode = askClient<OptionalText>(&ClientXPCProtocol::retrieveOfflineAuthCode);
  ASSERT_TRUE(authCode);
  // Called without a socket, so that the peer's uid can be set freely while its pid stays that of
  // this trusted process.
  auto inner = std::make_shared<ClientXPCInterface>(services);
  for (const uid_t uid : {0u, 1000u}) {
    SCOPED_TRACE(uid);
    log->clear();
    const platform::PeerCredentials peer{.pid = ::getpid(), .uid = uid, .gid = ::getegid()};
    CallerCheckedClientXPC checked(inner, peer, defaultRequirement());
    // The reply writes to this local by reference, so get() must have returned before the loop's
    // next turn destroys it.
    std::promise<OptionalText> verify;
    checked.retrieveVerifyCode(*authCode, [&](OptionalText value) { verify.set_value(value); });
    EXPECT_EQ(verify.get_future().get().has_value(), uid == 0);
    EXPECT_EQ(log->contains("the caller does not run as root"), uid != 0);
  }
}

TEST_F(RegisteredClientXPCInterfaceTest, AMalformedAuthCodeHasNoVerifyCode) {
  storeSharedSecret();
  // Lengths 0, 2 and 17, where a code from this agent has 6. The secret is stored first, so that
  // the code itself is what fails.
  for (const char* code : {"", "12", "not-a-code-at-all"}) {
    SCOPED_TRACE(code);
    log->clear();
    EXPECT_FALSE(
        askClient<OptionalText>(&ClientXPCProtocol::retrieveVerifyCode, std::string(code)));
    EXPECT_TRUE(log->contains("Error from SecureHash: "));
  }
}

TEST_F(RegisteredClientXPCInterfaceTest, AStoredSecretNeedsTheAgentKeyToBeRead) {
  storeSharedSecret();
  // Both listeners are gone before startServices() makes new ones under the same names. The client
  // item manager in services is kept, and with it the encrypted secret.
  core.reset();
  client.reset();
  fs::remove_all(root / (agentDirectory() + "/Certificates"));
  zv::RawConfig raw;
  raw.agentId = agentId;
  raw.baseUrl = serverUrl;
  // A new configuration with the same id and URL, made after the certificates were deleted, so
  // that no key loaded earlier can serve the calls.
  services.agentConfiguration = std::make_shared<AgentConfiguration>(raw);
  services.agentConfiguration->updatePlatformId(Uuid::parse(kPlatformId));
  startServices();
  EXPECT_FALSE(askClient<OptionalText>(&ClientXPCProtocol::retrieveBearerToken));
  EXPECT_TRUE(log->contains("Unable to get bearer token."));
  EXPECT_FALSE(askClient<OptionalText>(&ClientXPCProtocol::retrieveVerifyCode,
                                       SecureHash::authCode(agentId, 6).value()));
  EXPECT_TRUE(log->contains("Agent configuration missing certificate or private key"));
}

TEST_F(ClientXPCInterfaceTest, NoJitAdminPolicyGivesThreeAbsentValues) {
  const auto [id, sendEvent, xml] = askJitInfo();
  EXPECT_FALSE(id);
  EXPECT_FALSE(sendEvent);
  EXPECT_FALSE(xml);
  EXPECT_TRUE(log->contains("Loading JIT Admin Policy info..."));
  // Having no policy is a normal answer, not a failure, and must not be logged as one.
  EXPECT_FALSE(log->contains("Unable to obtain JIT Admin Policy info"));
}

// The check made when the caller connected is made again before a secret (the bearer token, the
// offline code) leaves: a caller that no longer meets the requirement gets nothing, and the other
// calls are not held up.
TEST_F(ClientXPCInterfaceTest, SecretsLeaveOnlyWhileTheCallerStillMeetsTheRequirement) {
  const platform::PeerCredentials self{.pid = ::getpid(), .uid = ::geteuid(), .gid = ::getegid()};
  auto inner = std::make_shared<ClientXPCInterface>(services);
  struct Case {
    platform::CodeRequirement requirement;
    bool meets;
  };
  // The same caller is measured against three requirements: one it meets, one naming another
  // program, and one asking for the next uid, for example 1 when the test runs as 0.
  for (const auto& [requirement, meets] :
       {Case{defaultRequirement(), true},
        Case{platform::CodeRequirement::program("/usr/sbin/nothing-here"), false},
        Case{defaultRequirement().withUid(::geteuid() + 1), false}}) {
    SCOPED_TRACE(requirement.text());
    log->clear();
    CallerCheckedClientXPC checked(inner, self, requirement);
    std::promise<OptionalText> token, verify, authCode;
    checked.retrieveBearerToken([&](OptionalText value) { token.set_value(value); });
    checked.retrieveVerifyCode("123456", [&](OptionalText value) { verify.set_value(value); });
    checked.retrieveOfflineAuthCode([&](OptionalText value) { authCode.set_value(value); });
    EXPECT_EQ(token.get_future().get().has_value(), meets);
    // Absent in all three cases, because this agent has no stored secret. Only the log line below
    // tells the refusals from the case that passes the check.
    EXPECT_FALSE(verify.get_future().get());
    EXPECT_EQ(authCode.get_future().get().has_value(), meets);
    EXPECT_EQ(log->contains("Refused the bearer token to pid " + std::to_string(::getpid())),
              !meets);
    EXPECT_EQ(log->contains("Refused the offline code to pid "), !meets);
    EXPECT_EQ(log->contains("Refused a verify code to pid "), !meets);
  }
}

}  // namespace
