#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

namespace zv::fileinventory {

// Paths as 16 bytes of their SHA-256, for the sets and maps a scan keeps of every file it meets:
// a few dozen bytes per file instead of a few hundred. A path that a user made to look like
// another's cannot stand in for it: finding two paths with the same first 16 bytes of SHA-256
// is out of reach.
class PathKeys {
 public:
  using Key = std::array<std::uint64_t, 2>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const { return key[0]; }
  };

  Key keyOf(std::string_view path);

 private:
  struct FreeContext {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  // One digest context for every path, instead of one made and freed per file.
  std::unique_ptr<EVP_MD_CTX, FreeContext> context_{EVP_MD_CTX_new()};
};

}  // namespace zv::fileinventory
