/*
 * Puts an error code into words: the signing certificate case appends the underlying description,
 * the two missing-item cases ignore it, and a value outside the enumeration yields it alone.
 */
#include "eventprocessor/command/ProcessEventsCommandError.h"

namespace zv::eventprocessor {

std::string ProcessEventsCommandError::description() const {
  switch (code) {
    case Code::couldNotMakeSigningCertificate:
      return "Unable to construct signing certificate: " + underlyingDescription;
    case Code::missingAgentCertificate:
      return "Certificate missing from agent configuration";
    case Code::missingPrivateKey:
      return "Private key missing from agent configuration";
  }
  return underlyingDescription;
}

}  // namespace zv::eventprocessor
