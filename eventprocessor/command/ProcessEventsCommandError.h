#pragma once

#include <string>

namespace zv::eventprocessor {

// Why a processing command could not be made; nothing was touched then.
struct ProcessEventsCommandError {
  enum class Code { couldNotMakeSigningCertificate, missingAgentCertificate, missingPrivateKey };

  Code code;
  std::string underlyingDescription;  // for couldNotMakeSigningCertificate

  std::string description() const;
};

}  // namespace zv::eventprocessor
