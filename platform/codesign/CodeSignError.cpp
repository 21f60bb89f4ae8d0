/*
 * Builds the error value, moving the description in instead of copying it.
 */
#include "platform/codesign/CodeSignError.h"

#include <utility>

namespace platform {

CodeSignError makeCodeSignError(CodeSignError::Code code, std::string description) {
  return CodeSignError{code, std::move(description)};
}

}  // namespace platform
