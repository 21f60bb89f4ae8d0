#pragma once

#include <filesystem>

#include "platform/directory/Directory.h"

namespace platform {

// The local node read from the system's passwd and group files below a prefix ("/" on a real
// machine, a fixture folder in tests). Linux has no directory search path, so no domain.
class AccountFilesDirectory : public DirectoryService {
 public:
  explicit AccountFilesDirectory(std::filesystem::path prefix = "/");
  std::expected<std::shared_ptr<DirectoryNode>, DirectoryError> openNode(
      std::string_view path) override;

 private:
  std::filesystem::path prefix_;
};

}  // namespace platform
