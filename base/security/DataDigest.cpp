/*
 * Turns bytes into hexadecimal digest text through two wrappers that are built on first use and
 * then serve all later calls.
 */
#include "base/security/DataDigest.h"

#include "base/config/util/Hexadecimal.h"
#include "base/security/HashAlgorithmWrapper.h"

namespace zv {
namespace {

std::string digestText(const HashAlgorithm& algorithm, std::span<const std::uint8_t> bytes) {
  static const auto sha1 = HashAlgorithmWrapper::make(HashAlgorithm::sha1());
  static const auto sha256 = HashAlgorithmWrapper::make(HashAlgorithm::sha256());
  // Whatever is not SHA-1 falls to SHA-256, so a third algorithm would need a wrapper and a case
  // here.
  const auto& wrapper = algorithm == HashAlgorithm::sha1() ? sha1 : sha256;
  return hexadecimalString(wrapper->hash(bytes).digest);
}

}  // namespace

std::string sha1Hexadecimal(std::span<const std::uint8_t> bytes) {
  return digestText(HashAlgorithm::sha1(), bytes);
}

std::string sha256Hexadecimal(std::span<const std::uint8_t> bytes) {
  return digestText(HashAlgorithm::sha256(), bytes);
}

}  // namespace zv
