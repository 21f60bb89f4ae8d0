/*
 * Turns an RSA failure into a message that ends with its detail text.
 */
#include "base/server/signing/SignedXmlErrors.h"

namespace zv {

std::string RSASHASignatureOperatorError::description() const {
  switch (code) {
    case Code::couldNotCreateSignature:
      return "The signature could not be created: " + detail;
    case Code::couldNotVerifySignature:
      return "The signature could not be verified: " + detail;
  }
  // Reached only if code holds a value outside the enumeration.
  return {};
}

}  // namespace zv
