#pragma once

#include <string>

namespace platform {

// Why a caller could not be identified or does not meet a requirement. The codes are stable so
// that log lines can show them the way status codes are shown.
struct CodeSignError {
  enum class Code : int {
    peerUnavailable = 1,
    processGone = 2,
    executableUnreadable = 3,
    executableReplaced = 4,
    requirementUnusable = 5,
    requirementNotMet = 6,
    processTraced = 7,
    loaderInjection = 8,
    untrustedCode = 9,        // runs code that others than root could have written
    loadedCodeReplaced = 10,  // runs code from a file removed or replaced since it was loaded
    unprotected = 11,         // a user's program that the kernel does not keep from its user
  };

  Code code;
  std::string description;

  int status() const { return static_cast<int>(code); }
};

CodeSignError makeCodeSignError(CodeSignError::Code code, std::string description);

}  // namespace platform
