#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/security/HashAlgorithm.h"
#include "base/security/HashAlgorithmPurposes.h"
#include "base/security/InputStream.h"
#include "platform/log/Logger.h"

namespace zv {

// Base64 digests keyed by algorithm; one entry per implemented algorithm of the list.
using HashMap = std::map<HashAlgorithm, std::string>;

// Digests of one input with every algorithm of a list at once. Never fails: an input that
// cannot be read gives the empty map and one error line, never digests of a partial input.
class HashAlgorithmProvider {
 public:
  explicit HashAlgorithmProvider(std::vector<HashAlgorithm> algorithms);
  // Every purpose set currently selects all five implemented algorithms.
  explicit HashAlgorithmProvider(HashAlgorithmPurposes purpose);

  static std::vector<HashAlgorithm> allAlgorithms(HashAlgorithmPurposes purpose);

  const std::vector<HashAlgorithm>& algorithms() const { return algorithms_; }

  // A regular file at least this large is hashed by the concurrent path: below it, starting and
  // meeting five threads costs more than they save on a machine whose cores are busy (measured
  // by bench/hashing: from 1 to 4 MiB the concurrent path took 1.75 to 7 times as long as one
  // pass in the median round; at 16 MiB it was faster in the best round, at 64 MiB in all).
  static constexpr std::uint64_t kConcurrentThreshold = 16 << 20;

  // The file is read once for all algorithms: in 4096-byte blocks on this thread, or, from
  // kConcurrentThreshold bytes on, by the concurrent path.
  HashMap allHashesOfFile(const std::filesystem::path& file) const;
  HashMap allHashesOfStream(InputStream& stream) const;
  // The same digests, with each algorithm on its own thread (HashAlgorithmWrapper::
  // hashAllConcurrently), whatever the file's size.
  HashMap allHashesOfFileConcurrently(const std::filesystem::path& file) const;
  // The text's bytes, which are UTF-8.
  HashMap allHashesOfString(std::string_view text) const;
  HashMap allHashesOfData(std::span<const std::uint8_t> data) const;

 private:
  HashMap concurrently(InputStream& stream) const;

  platform::Logger logger_{"com.velmora.zv.common", "hashing"};
  std::vector<HashAlgorithm> algorithms_;
};

}  // namespace zv
