#include "fileinventory/events/PathKeys.h"

#include <cstring>

namespace zv::fileinventory {
namespace {

// Fetched once: EVP_sha256() looks the algorithm up again, under a lock, on every digest.
const EVP_MD* sha256() {
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return algorithm;
}

}  // namespace

PathKeys::Key PathKeys::keyOf(std::string_view path) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  Key key{};
  if (context_ && EVP_DigestInit_ex2(context_.get(), sha256(), nullptr) == 1 &&
      EVP_DigestUpdate(context_.get(), path.data(), path.size()) == 1 &&
      EVP_DigestFinal_ex(context_.get(), digest, &length) == 1)
    std::memcpy(key.data(), digest, sizeof key);
  return key;
}

}  // namespace zv::fileinventory
