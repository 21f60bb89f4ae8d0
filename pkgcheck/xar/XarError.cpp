/*
 * Builds the one-line message for a xar failure: a fixed phrase for the code, then the detail if
 * there is one, then the system's own text if an errno was recorded.
 */
#include "pkgcheck/xar/XarError.h"

#include <cstring>

namespace dravik::xar {
namespace {

// The switch has no default, so a compiler can warn when a new code gets no phrase; the last
// return serves only a value outside the enumerators.
const char* summary(XarError::Code code) {
  switch (code) {
    case XarError::Code::FileNotOpened:
      return "the file cannot be opened";
    case XarError::Code::NotRegularFile:
      return "not a regular file";
    case XarError::Code::ReadFailed:
      return "the file cannot be read";
    case XarError::Code::NotXarArchive:
      return "not a xar archive";
    case XarError::Code::UnsupportedHeader:
      return "unsupported xar header";
    case XarError::Code::UnsupportedChecksum:
      return "unsupported table of contents checksum";
    case XarError::Code::TableOfContentsTooLarge:
      return "table of contents too large";
    case XarError::Code::TableOfContentsCorrupt:
      return "corrupt table of contents";
    case XarError::Code::TableOfContentsInvalid:
      return "invalid table of contents";
    case XarError::Code::ChecksumMismatch:
      return "table of contents checksum mismatch";
    case XarError::Code::OutOfBounds:
      return "offset or size out of bounds";
    case XarError::Code::NoChecksum:
      return "the archive stores no table of contents checksum";
  }
  return "xar archive error";
}

}  // namespace

// FileNotOpened with an empty detail and ENOENT gives "the file cannot be opened (No such file or
// directory)" on Linux.
std::string XarError::description() const {
  std::string text = summary(code_);
  if (!detail_.empty()) text += ": " + detail_;
  if (systemError_ != 0) text += std::string(" (") + std::strerror(systemError_) + ")";
  return text;
}

}  // namespace dravik::xar
