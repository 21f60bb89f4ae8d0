#include "pkgcheck/xar/XarSignature.h"

#include "base/config/util/Base64.h"

namespace dravik::xar {

std::optional<std::vector<std::uint8_t>> XarSignature::x509CertificateData(
    std::size_t index) const {
  if (index >= certificates.size()) return std::nullopt;
  // The text is wrapped over lines, as XML signatures write Base64.
  auto bytes = zv::base64Decode(certificates[index], zv::Base64Decoding::IgnoreUnknownCharacters);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

}  // namespace dravik::xar
