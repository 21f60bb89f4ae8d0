#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "base/config/util/Base64.h"
#include "base/security/BearerTokenCache.h"
#include "base/security/SecurityUtilities.h"
#include "base/security/tests/SecurityTestMaterial.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/TempDir.h"

using security_test::material;
using zv::SecurityUtilities;

namespace {

struct TokenParts {
  std::string header, payload, signature;
};

TokenParts split(const std::string& token) {
  EXPECT_TRUE(token.starts_with("Bearer "));
  const std::string body = token.substr(7);
  const size_t first = body.find('.'), second = body.find('.', first + 1);
  return {body.substr(0, first), body.substr(first + 1, second - first - 1),
          body.substr(second + 1)};
}

nlohmann::json decodeJson(const std::string& part) {
  const auto bytes = zv::base64URLDecode(part);
  EXPECT_TRUE(bytes);
  return nlohmann::json::parse(bytes->begin(), bytes->end());
}

class BearerTokenTest : public ::testing::Test {
 protected:
  zv::Certificate certificate_ =
      *SecurityUtilities::certificateFromPemFile(material().agentCertificate);
  zv::PrivateKey key_ = *SecurityUtilities::privateKeyFromPemFile(material().agentKey);
};

}  // namespace

TEST_F(BearerTokenTest, HeaderAndPayload) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1765619260999));
  auto token = SecurityUtilities::makeBearerToken(certificate_, key_,
                                                  "3F2504E0-4F89-11D3-9A0C-0305E82C3301", now);
  ASSERT_TRUE(token) << token.error().description();
  for (char c : {'=', '+', '/'}) EXPECT_EQ(token->find(c), std::string::npos) << c;

  const TokenParts parts = split(*token);
  const auto header = decodeJson(parts.header);
  EXPECT_EQ(header.size(), 3u);
  EXPECT_EQ(header.at("alg"), "RS256");
  EXPECT_EQ(header.at("typ"), "JWT");
  ASSERT_EQ(header.at("x5c").size(), 1u);
  EXPECT_EQ(zv::base64Decode(header.at("x5c")[0].get<std::string>()), certificate_.data());

  EXPECT_EQ(decodeJson(parts.payload),
            nlohmann::json::parse(R"({"agentId":"3F2504E0-4F89-11D3-9A0C-0305E82C3301",
                                      "requestTime":"1765619260"})"));
  EXPECT_EQ(zv::base64URLDecode(parts.signature)->size(), 256u);

  // The signature scheme is deterministic: the same second gives the same token.
  EXPECT_EQ(*SecurityUtilities::makeBearerToken(certificate_, key_,
                                                "3F2504E0-4F89-11D3-9A0C-0305E82C3301", now),
            *token);
}

TEST_F(BearerTokenTest, SignatureVerifiesWithTheOpensslCommand) {
  auto token = SecurityUtilities::makeBearerToken(certificate_, key_, "agent");
  ASSERT_TRUE(token);
  const TokenParts parts = split(*token);
  testing_support::TempDir dir;
  const std::string signedText = parts.header + "." + parts.payload;
  testing_support::writeFile(dir / "input", signedText);
  const auto signature = *zv::base64URLDecode(parts.signature);
  testing_support::writeFile(dir / "signature", std::string(signature.begin(), signature.end()));
  security_test::run({"openssl", "x509", "-in", material().agentCertificate, "-pubkey", "-noout",
                      "-out", dir / "public.pem"});

  auto verified = platform::runCommand({"openssl", "dgst", "-sha256", "-verify", dir / "public.pem",
                                        "-signature", dir / "signature", dir / "input"});
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->exitedWith(0)) << verified->standardOutput << verified->standardError;

  testing_support::writeFile(dir / "input", signedText + "x");
  auto tampered = platform::runCommand({"openssl", "dgst", "-sha256", "-verify", dir / "public.pem",
                                        "-signature", dir / "signature", dir / "input"});
  ASSERT_TRUE(tampered);
  EXPECT_FALSE(tampered->exitedWith(0));
}

TEST_F(BearerTokenTest, RefusesKeysAndInputsItCannotSign) {
  const auto ecKey = *SecurityUtilities::privateKeyFromPemFile(material().ecKey);
  auto notRsa = SecurityUtilities::makeBearerToken(certificate_, ecKey, "agent");
  ASSERT_FALSE(notRsa);
  EXPECT_EQ(security_test::failureCode(notRsa),
            zv::SecurityError::Code::KeyDoesNotSupportAlgorithm);
  EXPECT_EQ(notRsa.error().function(), "bearerTokenSignature(input:key:)");

  auto nonAscii = SecurityUtilities::bearerTokenSignature("caf\xC3\xA9", key_);
  ASSERT_FALSE(nonAscii);
  EXPECT_EQ(nonAscii.error().description(),
            "The function bearerTokenSignature(input:key:) was given invalid input: a non-ASCII "
            "string.");
}

TEST(AgentCertificateSetTest, SignsAndDecryptsWithTheFilesTheCoreDaemonMakes) {
  testing_support::TempDir dir;
  const auto set = testing_support::AgentCertificates::create(
      dir / "Certificates", "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
  ASSERT_NE(security_test::read(set.certificate).find("BEGIN TRUSTED CERTIFICATE"),
            std::string::npos);
  auto certificate = SecurityUtilities::certificateFromPemFile(set.certificate);
  ASSERT_TRUE(certificate) << certificate.error().description();
  auto key = SecurityUtilities::privateKeyFromPemFile(set.privateKey);
  ASSERT_TRUE(key) << key.error().description();
  EXPECT_EQ(certificate->cn(), set.agentId);

  auto token = SecurityUtilities::makeBearerToken(*certificate, *key, set.agentId);
  ASSERT_TRUE(token) << token.error().description();
  const TokenParts parts = split(*token);
  testing_support::writeFile(dir / "input", parts.header + "." + parts.payload);
  const auto signature = *zv::base64URLDecode(parts.signature);
  testing_support::writeFile(dir / "signature", std::string(signature.begin(), signature.end()));
  security_test::run(
      {"openssl", "x509", "-in", set.certificate, "-pubkey", "-noout", "-out", dir / "public.pem"});
  auto verified = platform::runCommand({"openssl", "dgst", "-sha256", "-verify", dir / "public.pem",
                                        "-signature", dir / "signature", dir / "input"});
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->exitedWith(0)) << verified->standardError;

  auto secret = SecurityUtilities::encrypt("shared secret", *certificate, zv::TextEncoding::Utf8);
  ASSERT_TRUE(secret) << secret.error().description();
  EXPECT_EQ(SecurityUtilities::decrypt(*secret, *certificate, *key, zv::TextEncoding::Utf8),
            "shared secret");
}

// Within one second the cache gives what a fresh signature would; a new second, another agent
// identifier, certificate or key each get their own token; the key is not kept alive.
TEST_F(BearerTokenTest, TheCacheGivesWhatSigningWouldForEachSecondAndIdentity) {
  using std::chrono::milliseconds;
  auto certificate = std::make_shared<const zv::Certificate>(certificate_);
  auto key = std::make_shared<const zv::PrivateKey>(key_);
  auto otherKey = std::make_shared<const zv::PrivateKey>(
      *SecurityUtilities::privateKeyFromPemFile(material().otherKey));
  const auto at = [](long millis) {
    return std::chrono::system_clock::time_point(milliseconds(millis));
  };
  struct Step {
    const char* what;
    std::shared_ptr<const zv::PrivateKey> key;
    std::string agentId;
    long millis;
  };
  zv::BearerTokenCache cache;
  for (const Step& step : {Step{"first", key, "agent", 1765619260100},
                           Step{"same second", key, "agent", 1765619260999},
                           Step{"next second", key, "agent", 1765619261000},
                           Step{"other agent", key, "other", 1765619261001},
                           Step{"other key", otherKey, "other", 1765619261002},
                           Step{"first key again", key, "other", 1765619261003}}) {
    SCOPED_TRACE(step.what);
    const auto cached = cache.make(certificate, step.key, step.agentId, at(step.millis));
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, *SecurityUtilities::makeBearerToken(*certificate, *step.key, step.agentId,
                                                           at(step.millis)));
  }
  std::weak_ptr<const zv::PrivateKey> held = key;
  key.reset();
  EXPECT_TRUE(held.expired());
}
