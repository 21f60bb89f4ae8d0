/*
 * Chooses between the RSA-SHA1 and RSA-SHA256 algorithms by digest method or by the configured
 * event algorithm, building new objects at each call.
 */
#include "base/server/signing/XmlSignatureAlgorithmProvider.h"

#include <stdexcept>

#include "base/config/settings/AgentConfiguration.h"

namespace zv {

const XmlSignatureAlgorithmProvider& XmlSignatureAlgorithmProvider::shared() {
  // Built at the first call, and by the language's rules just once even when threads race.
  static const XmlSignatureAlgorithmProvider instance(AgentConfiguration::shared());
  return instance;
}

XmlSignatureAlgorithmPtr XmlSignatureAlgorithmProvider::makeAlgorithm(
    const XmlDigestMethod& digestMethod) {
  if (digestMethod == XmlDigestMethod::sha1())
    return std::make_shared<RsaSha1XmlSignatureAlgorithm>();
  if (digestMethod == XmlDigestMethod::sha256())
    return std::make_shared<RsaSha256XmlSignatureAlgorithm>();
  // Thrown rather than returned, so callers should check a digest name from outside beforehand, as
  // signedElement does.
  throw std::logic_error(
      XmlSignatureAlgorithmError::unrecognizedDigestMethod(digestMethod.name()).description());
}

XmlSignatureAlgorithmPtr XmlSignatureAlgorithmProvider::defaultSignatureAlgorithm() const {
  const XmlSignatureAlgorithmPtr candidates[] = {
      std::make_shared<RsaSha1XmlSignatureAlgorithm>(),
      std::make_shared<RsaSha256XmlSignatureAlgorithm>()};
  const auto configured = agentConfiguration_.eventSignatureAlgorithm();
  // An unset algorithm and an unknown one both give null, so callers must test the pointer.
  if (!configured) return nullptr;
  for (const auto& candidate : candidates)
    if (candidate->id() == configured->id()) return candidate;
  return nullptr;
}

}  // namespace zv
