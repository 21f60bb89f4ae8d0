#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/security/HashAlgorithmProvider.h"

namespace zv::fileinventory {

// The digests of an application bundle taken as one file: one byte stream made of the contents
// of every file of the tree, in the order of DirectoryContents and with nothing between them,
// followed by the path of every folder visited, one a line, beginning with the canonical root.
// The same bundle at the same place gives the same digests on every agent.
//
// Only regular files give bytes: a FIFO, socket or device, or a link to one, adds nothing and
// is never opened for reading, so nothing waits on it. A link to a folder ends the stream where
// it stands (its read fails), and a read error gives the digests of the bytes read before it.
// The tree is read once, a block at a time.
class DirectoryHasher {
 public:
  DirectoryHasher(std::filesystem::path rootDirectory,
                  std::vector<std::string> excludedRelativeDirectories,
                  const HashAlgorithmProvider& hashAlgorithmProvider)
      : rootDirectory_(std::move(rootDirectory)),
        excludedRelativeDirectories_(std::move(excludedRelativeDirectories)),
        hashAlgorithmProvider_(hashAlgorithmProvider) {}

  // Never fails: what cannot be read shortens the stream.
  HashMap computeHashes() const;

 private:
  std::filesystem::path rootDirectory_;
  std::vector<std::string> excludedRelativeDirectories_;
  const HashAlgorithmProvider& hashAlgorithmProvider_;
};

}  // namespace zv::fileinventory
