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

class FileInputStream;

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

  // A regular file at least this large is hashed by the concurrent path. Its threads and
  // blocks are kept for the process, so it starts at no cost: measured by bench/hashing on a
  // busy machine, it took 0.43 times as long as one pass at 1 MiB and 0.57 at 256 KiB (median
  // rounds), but 1.7 times at 64 KiB, where waking five threads outweighs the hashing.
  static constexpr std::uint64_t kConcurrentThreshold = 1 << 20;

  // The file is read once for all algorithms: in 4096-byte blocks on this thread, or, from
  // kConcurrentThreshold bytes on, by the concurrent path.
  HashMap allHashesOfFile(const std::filesystem::path& file) const;
  // The same for a file already open, read from where it stands.
  HashMap allHashesOfFile(FileInputStream& file) const;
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
