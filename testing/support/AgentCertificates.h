#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// The agent's certificate set, made the way the core daemon makes it: a key and self-signed
// certificate from the installer's openssl configuration, the certificate rewritten with an
// alias (the "TRUSTED CERTIFICATE" form) and a PKCS #12 bundle.
struct AgentCertificates {
  std::filesystem::path folder;
  std::filesystem::path privateKey;   // SelfSigned.pem
  std::filesystem::path certificate;  // SelfSigned.cer
  std::filesystem::path bundle;       // SelfSigned.p12
  std::string agentId;

  // Throws when openssl fails. The bundle's pass phrase is the agent id.
  static AgentCertificates create(const std::filesystem::path& folder, const std::string& agentId);
  // The installer's openssl configuration shipped in packaging/.
  static std::filesystem::path opensslConfiguration();
};

}  // namespace testing_support
