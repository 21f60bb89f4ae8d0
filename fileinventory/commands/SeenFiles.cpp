/*
 * Keys a set by the SHA-256 digest of a path, so that an insertion that adds nothing tells the
 * path was met before.
 */
#include "fileinventory/commands/SeenFiles.h"

#include <openssl/evp.h>

#include <cstring>

namespace zv::fileinventory {

bool SeenFiles::meet(std::string_view path) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  Key key{};
  if (EVP_Digest(path.data(), path.size(), digest, &length, EVP_sha256(), nullptr) == 1)
    std::memcpy(key.data(), digest, sizeof key);
  return !seen_.insert(key).second;
}

}  // namespace zv::fileinventory
