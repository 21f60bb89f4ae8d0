#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_set>

namespace zv::fileinventory {

// The files a scan has met, by canonical path. A scan of a whole disk meets every file once, so
// each is kept as 16 bytes of its path's SHA-256 rather than as its path: a few dozen bytes per
// file instead of a few hundred. A path that a user made to look like another's cannot hide it:
// finding two paths with the same first 16 bytes of SHA-256 is out of reach.
class SeenFiles {
 public:
  // Whether the path was met before; it is met from now on.
  bool meet(std::string_view path);

 private:
  using Key = std::array<std::uint64_t, 2>;
  struct KeyHash {
    std::size_t operator()(const Key& key) const { return key[0]; }
  };
  struct FreeContext {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unordered_set<Key, KeyHash> seen_;
  // One digest context for every path, instead of one made and freed per file.
  std::unique_ptr<EVP_MD_CTX, FreeContext> context_{EVP_MD_CTX_new()};
};

}  // namespace zv::fileinventory
