#pragma once

#include <expected>

#include "base/config/util/Uuid.h"
#include "base/server/signing/SignedXmlIdentifiers.h"
#include "base/server/signing/XmlSignatureAlgorithm.h"

namespace zv {

class AgentConfiguration;

// Gives out signature algorithms: by the server's GUID, by digest method, and the one the
// configuration names for events. Caches nothing; always reads the current configuration.
class XmlSignatureAlgorithmProvider {
 public:
  explicit XmlSignatureAlgorithmProvider(const AgentConfiguration& agentConfiguration)
      : agentConfiguration_(agentConfiguration) {}
  // Over the process-wide configuration.
  static const XmlSignatureAlgorithmProvider& shared();

  std::expected<XmlSignatureAlgorithmPtr, XmlSignatureAlgorithmError> makeAlgorithm(
      const Uuid& uuid) const {
    return makeSignatureAlgorithm(uuid);
  }
  // RSA-SHA1 for SHA-1, RSA-SHA256 for SHA-256.
  static XmlSignatureAlgorithmPtr makeAlgorithm(const XmlDigestMethod& digestMethod);
  // Nothing when the configuration names neither algorithm.
  XmlSignatureAlgorithmPtr defaultSignatureAlgorithm() const;

 private:
  const AgentConfiguration& agentConfiguration_;
};

}  // namespace zv
