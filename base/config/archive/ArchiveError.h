#pragma once

#include <string>

namespace zv {

// Why a folder could not be archived: the path given is no folder (invalidValue), or a stream
// could not be made or written (ioError).
struct ArchiveError {
  enum class Code { invalidValue, ioError };

  Code code;
  std::string detail;

  std::string description() const;
};

}  // namespace zv
