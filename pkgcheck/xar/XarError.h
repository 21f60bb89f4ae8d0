#pragma once

#include <string>

namespace dravik::xar {

// Why a xar archive could not be read. Every failure names what was wrong; none is reported
// through an errno of 0.
class XarError {
 public:
  enum class Code {
    FileNotOpened,      // open() or fstat() failed: systemError says why
    NotRegularFile,     // a FIFO, device, socket or folder where an archive is expected
    ReadFailed,         // pread() failed, or the file ended early
    NotXarArchive,      // no "xar!" header
    UnsupportedHeader,  // a version other than 1, or a header size that cannot be
    UnsupportedChecksum,
    TableOfContentsTooLarge,
    TableOfContentsCorrupt,  // the compressed table of contents does not inflate as declared
    TableOfContentsInvalid,  // not XML, or not the elements a xar table of contents has
    ChecksumMismatch,        // the stored checksum is not the digest of the table of contents
    OutOfBounds,             // an offset or size leads outside the file or past a limit
    NoChecksum,              // signed data asked of an archive that stores no checksum
  };

  XarError(Code code, std::string detail, int systemError = 0)
      : code_(code), detail_(std::move(detail)), systemError_(systemError) {}

  Code code() const { return code_; }
  // The errno of a failed system call, 0 for a failure of the archive itself.
  int systemError() const { return systemError_; }
  const std::string& detail() const { return detail_; }
  std::string description() const;

 private:
  Code code_;
  std::string detail_;
  int systemError_;
};

}  // namespace dravik::xar
