/*
 * Computes Base64 digests of one input for a list of algorithms. Each hashing call builds new
 * wrappers from the list, and for files and streams HashAlgorithmWrapper returns the digests,
 * which are matched to the wrappers by position. For files, a stream is opened first unless the
 * caller brings one, and the size then chooses between the single pass and the concurrent one.
 */
#include "base/security/HashAlgorithmProvider.h"

#include <algorithm>

#include "base/security/FileInputStream.h"
#include "base/security/HashAlgorithmWrapper.h"

namespace zv {
namespace {

std::vector<HashAlgorithmWrapper> wrappersFor(const std::vector<HashAlgorithm>& algorithms) {
  std::vector<HashAlgorithmWrapper> wrappers;
  for (const auto& algorithm : algorithms) {
    // An algorithm that yields no wrapper is skipped, so the resulting map can have fewer entries
    // than the list.
    if (auto wrapper = HashAlgorithmWrapper::make(algorithm)) wrappers.push_back(*wrapper);
  }
  return wrappers;
}

// A failed pass gives the empty map: its error line is already written.
HashMap mapOf(const std::vector<HashAlgorithmWrapper>& wrappers,
              const std::expected<std::vector<Hash>, std::error_code>& hashes) {
  if (!hashes) return {};
  HashMap map;
  // Relies on the hashes standing in the order of the wrappers. An algorithm listed twice still
  // leaves one entry, as the second assignment replaces the first.
  for (size_t i = 0; i < wrappers.size(); ++i) {
    map.insert_or_assign(wrappers[i].hashAlgorithm(), (*hashes)[i].base64StringValue());
  }
  return map;
}

}  // namespace

HashAlgorithmProvider::HashAlgorithmProvider(std::vector<HashAlgorithm> algorithms)
    : algorithms_(std::move(algorithms)) {}

HashAlgorithmProvider::HashAlgorithmProvider(HashAlgorithmPurposes purpose)
    : algorithms_(allAlgorithms(purpose)) {}

std::vector<HashAlgorithm> HashAlgorithmProvider::allAlgorithms(HashAlgorithmPurposes) {
  return HashAlgorithm::allCases();
}

HashMap HashAlgorithmProvider::allHashesOfFile(const std::filesystem::path& file) const {
  auto stream = FileInputStream::open(file);
  if (!stream) {
    logger_.error("Unable to open input stream for {}", file.string());
    return {};
  }
  return allHashesOfFile(**stream);
}

HashMap HashAlgorithmProvider::allHashesOfFile(FileInputStream& file) const {
  const auto size = file.regularFileSize();
  // A file of exactly 1048576 bytes already takes the concurrent path, and one without a known
  // size takes the single pass. The whole size counts, not what is left to read: a 2 MiB file
  // positioned near its end still goes the concurrent way.
  if (size && *size >= kConcurrentThreshold) return concurrently(file);
  return allHashesOfStream(file);
}

HashMap HashAlgorithmProvider::allHashesOfStream(InputStream& stream) const {
  const auto wrappers = wrappersFor(algorithms_);
  return mapOf(wrappers, HashAlgorithmWrapper::hashAll(wrappers, stream));
}

HashMap HashAlgorithmProvider::allHashesOfFileConcurrently(
    const std::filesystem::path& file) const {
  auto stream = FileInputStream::open(file);
  if (!stream) {
    logger_.error("Unable to open input stream for {}", file.string());
    return {};
  }
  return concurrently(**stream);
}

HashMap HashAlgorithmProvider::concurrently(InputStream& stream) const {
  const auto wrappers = wrappersFor(algorithms_);
  return mapOf(wrappers, HashAlgorithmWrapper::hashAllConcurrently(wrappers, stream));
}

HashMap HashAlgorithmProvider::allHashesOfString(std::string_view text) const {
  return allHashesOfData(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

HashMap HashAlgorithmProvider::allHashesOfData(std::span<const std::uint8_t> data) const {
  HashMap map;
  // Each wrapper hashes the whole span in turn on the calling thread, so the size threshold plays
  // no part here.
  for (const auto& wrapper : wrappersFor(algorithms_)) {
    map.insert_or_assign(wrapper.hashAlgorithm(), wrapper.hash(data).base64StringValue());
  }
  return map;
}

}  // namespace zv
