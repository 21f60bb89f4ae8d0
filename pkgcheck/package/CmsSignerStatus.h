#pragma once

#include <string>

namespace dravik {

// The outcome of checking one signer of a CMS signature, with the values the package checks
// report: the signer status and, for a certificate that could not be verified, OpenSSL's
// verification error number and its text.
struct CmsSignerStatus {
  enum Status : int {
    Unsigned = 0,
    Valid = 1,
    NeedsDetachedContent = 2,
    InvalidSignature = 3,
    InvalidCertificate = 4,
    InvalidIndex = 5,
  };

  int status = InvalidSignature;
  int verifyResult = 0;
  std::string verifyText;
};

}  // namespace dravik
