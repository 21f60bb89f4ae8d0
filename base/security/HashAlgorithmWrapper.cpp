/*
 * Computes digests by copying each wrapper's initial creator, feeding the copies the input and
 * finalizing them. The stream form of hash goes through hashAll, which updates every copy with
 * each block it reads; hashAllConcurrently gives the copies to the shared threads and falls back
 * to hashAll when it can't have them. A read error discards whatever was hashed up to then.
 */
#include "base/security/HashAlgorithmWrapper.h"

#include <array>

#include "base/security/HashingThreads.h"
#include "platform/log/Logger.h"

namespace zv {

namespace {

std::unexpected<std::error_code> readFailure(std::error_code error) {
  static const platform::Logger logger{"com.velmora.zv.common", "hashing"};
  logger.error("Error reading stream: {}", error.message());
  return std::unexpected(error);
}

std::vector<Hash> finalize(const std::vector<HashCreator>& creators) {
  std::vector<Hash> hashes;
  hashes.reserve(creators.size());
  for (const auto& creator : creators) hashes.push_back(creator.finalizedHash());
  return hashes;
}

}  // namespace

std::optional<HashAlgorithmWrapper> HashAlgorithmWrapper::make(const HashAlgorithm& algorithm) {
  auto creator = algorithm.makeHashCreator();
  if (!creator) return std::nullopt;
  return HashAlgorithmWrapper(algorithm, std::move(*creator));
}

Hash HashAlgorithmWrapper::hash(std::span<const std::uint8_t> data) const {
  HashCreator creator = initialHashCreator_;
  creator.update(data);
  return creator.finalizedHash();
}

std::expected<Hash, std::error_code> HashAlgorithmWrapper::hash(InputStream& stream) const {
  auto hashes = hashAll({*this}, stream);
  if (!hashes) return std::unexpected(hashes.error());
  // One wrapper went in, so a successful result holds exactly one hash and front() is valid.
  return std::move(hashes->front());
}

std::expected<std::vector<Hash>, std::error_code> HashAlgorithmWrapper::hashAll(
    const std::vector<HashAlgorithmWrapper>& wrappers, InputStream& stream) {
  std::vector<HashCreator> creators;
  creators.reserve(wrappers.size());
  for (const auto& wrapper : wrappers) creators.push_back(wrapper.initialHashCreator_);

  std::array<std::uint8_t, 4096> buffer;
  while (true) {
    const auto count = stream.read(buffer);
    if (!count) return readFailure(count.error());
    if (*count == 0) break;
    // Only the bytes just read are hashed: after a read of 100, the other 3996 bytes of the buffer
    // may be left from an earlier block.
    const std::span<const std::uint8_t> block(buffer.data(), *count);
    for (auto& creator : creators) creator.update(block);
  }
  return finalize(creators);
}

std::expected<std::vector<Hash>, std::error_code> HashAlgorithmWrapper::hashAllConcurrently(
    const std::vector<HashAlgorithmWrapper>& wrappers, InputStream& stream, std::size_t blockSize) {
  std::vector<HashCreator> creators;
  creators.reserve(wrappers.size());
  for (const auto& wrapper : wrappers) creators.push_back(wrapper.initialHashCreator_);
  // The result has two layers. An empty outer one means that nothing was read from the stream and
  // the creators are untouched, so hashAll can still start from the beginning; an inner error
  // means that the stream is partly consumed, so there is no second try.
  auto fed = HashingThreads::shared().tryFeed(creators, stream, blockSize);
  // The threads hash another input: this one is hashed here, in one pass.
  if (!fed) return hashAll(wrappers, stream);
  if (!*fed) return readFailure(fed->error());
  return finalize(creators);
}

}  // namespace zv
