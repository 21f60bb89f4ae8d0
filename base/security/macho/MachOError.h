#pragma once

#include <cstdint>
#include <string>

namespace zv {

// Why a Mach-O file or one of its parts could not be read.
struct MachOError {
  enum class Code {
    fileError,              // opening, positioning or reading the file failed (`error`)
    tooFewBytesForRequest,  // a read of `count` bytes at `offset` that had to be whole
    tooFewBytesForType,     // a record `name` at `offset` that the bytes cannot hold
    invalidFatHeader,       // the first word (`magic`) is none of the fat magics
    invalidSlice,           // an image's first word (`magic`) is none of the image magics
    invalidLoadCommand,     // a command of 1 to 7 bytes, or one past the header's commands
    offsetOutOfRange,       // a position whose sum passes the 64-bit range
    tooLarge,               // an area (`count` bytes at `offset`) larger than its cap
    invalidBlob,            // a code-signature blob whose magic (`magic`) is not the one expected
  };
  Code code;
  int error = 0;  // errno, for fileError
  std::int64_t count = 0;
  std::uint64_t offset = 0;
  std::string name;
  std::uint32_t magic = 0;

  static MachOError fileError(int error) { return {Code::fileError, error}; }
  static MachOError tooFewBytesForRequest(std::int64_t count, std::uint64_t offset) {
    return {Code::tooFewBytesForRequest, 0, count, offset};
  }
  static MachOError tooFewBytesForType(std::string name, std::uint64_t offset) {
    return {Code::tooFewBytesForType, 0, 0, offset, std::move(name)};
  }
  static MachOError withMagic(Code code, std::uint32_t magic) { return {code, 0, 0, 0, {}, magic}; }
  static MachOError invalidLoadCommand(std::int64_t size, std::uint64_t offset) {
    return {Code::invalidLoadCommand, 0, size, offset};
  }
  static MachOError offsetOutOfRange(std::uint64_t offset) {
    return {Code::offsetOutOfRange, 0, 0, offset};
  }
  static MachOError tooLarge(std::string name, std::int64_t count, std::uint64_t offset) {
    return {Code::tooLarge, 0, count, offset, std::move(name)};
  }

  // True for the errors of the file itself (it could not be opened or read), as opposed to
  // what its bytes say.
  bool isFileError() const { return code == Code::fileError; }
  std::string description() const;
};

}  // namespace zv
