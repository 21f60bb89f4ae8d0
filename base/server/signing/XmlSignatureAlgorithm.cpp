#include "base/server/signing/XmlSignatureAlgorithm.h"

namespace zv {

const Uuid& RsaSha1XmlSignatureAlgorithm::typeId() {
  static const Uuid value = uuidLiteral("BC4EBC42-ACFC-4A51-90C3-4DE2F09486D5");
  return value;
}

const Uuid& RsaSha256XmlSignatureAlgorithm::typeId() {
  static const Uuid value = uuidLiteral("CCA0ED19-C894-4E75-89B2-ABAD4D4634D2");
  return value;
}

std::expected<XmlSignatureAlgorithmPtr, XmlSignatureAlgorithmError> makeSignatureAlgorithm(
    const Uuid& uuid) {
  if (uuid == RsaSha1XmlSignatureAlgorithm::typeId())
    return std::make_shared<RsaSha1XmlSignatureAlgorithm>(uuid);
  if (uuid == RsaSha256XmlSignatureAlgorithm::typeId())
    return std::make_shared<RsaSha256XmlSignatureAlgorithm>(uuid);
  return std::unexpected(XmlSignatureAlgorithmError{uuid.uuidString()});
}

}  // namespace zv
