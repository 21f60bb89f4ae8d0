#pragma once

#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "base/security/HashAlgorithm.h"
#include "base/security/InputStream.h"

namespace zv {

// An algorithm with a creator in its initial state. Every hashing works on a copy of that
// creator, so one wrapper serves any number of inputs, from any number of threads.
class HashAlgorithmWrapper {
 public:
  // Nothing for an algorithm without implementation.
  static std::optional<HashAlgorithmWrapper> make(const HashAlgorithm& algorithm);

  const HashAlgorithm& hashAlgorithm() const { return hashAlgorithm_; }
  const HashCreator& initialHashCreator() const { return initialHashCreator_; }

  Hash hash(std::span<const std::uint8_t> data) const;
  std::expected<Hash, std::error_code> hash(InputStream& stream) const;

  // One hash per wrapper, in the wrappers' order, from a single pass over the stream in
  // 4096-byte blocks. A read failure ends the pass with an error line and fails the whole
  // call: the digests of a partly read input are never handed out.
  static std::expected<std::vector<Hash>, std::error_code> hashAll(
      const std::vector<HashAlgorithmWrapper>& wrappers, InputStream& stream);

  // The same hashes from the same single pass, for large inputs: blocks of `blockSize` bytes,
  // each algorithm on a thread of the process's HashingThreads, the next blocks read while the
  // last are hashed. While those threads hash another input, one pass on this thread instead.
  static std::expected<std::vector<Hash>, std::error_code> hashAllConcurrently(
      const std::vector<HashAlgorithmWrapper>& wrappers, InputStream& stream,
      std::size_t blockSize = kConcurrentBlock);
  static constexpr std::size_t kConcurrentBlock = 256 << 10;

 private:
  HashAlgorithmWrapper(const HashAlgorithm& algorithm, HashCreator creator)
      : hashAlgorithm_(algorithm), initialHashCreator_(std::move(creator)) {}

  HashAlgorithm hashAlgorithm_;
  HashCreator initialHashCreator_;
};

}  // namespace zv
