// Times the one-pass hashing of a large file with every algorithm and compares it, in the same
// run, with one pass per algorithm and with the openssl command hashing the file once per
// algorithm; then, separately, the concurrent path. Each figure is the best of a few repetitions
// over a file already in the page cache.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <vector>

#include "base/config/util/Base64.h"
#include "base/config/util/Hexadecimal.h"
#include "base/security/HashAlgorithmProvider.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using zv::HashAlgorithm;

double bestSeconds(int repetitions, const std::function<void()>& work) {
  double best = 1e300;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void writeSample(const std::filesystem::path& file, std::size_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::size_t written = 0; written < bytes; written += block.size() * 8) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(block.size() * 8, bytes - written)));
  }
}

std::string opensslName(const HashAlgorithm& algorithm) {
  std::string name = algorithm.name();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The hexadecimal digest that "openssl dgst" prints ("MD5(file)= 0a1b...").
std::string opensslDigest(const HashAlgorithm& algorithm, const std::filesystem::path& file) {
  auto result = platform::runCommand({"openssl", "dgst", "-" + opensslName(algorithm), file},
                                     {.timeout = std::chrono::minutes(5)});
  if (!result || !result->exitedWith(0)) {
    fmt::print(stderr, "openssl dgst failed\n");
    std::exit(1);
  }
  std::string text = result->standardOutput;
  text = text.substr(text.rfind(' ') + 1);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string lowerHex(const std::string& base64) {
  std::string hex = zv::hexadecimalString(*zv::base64Decode(base64));
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mebibytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
  testing_support::TempDir dir("bench-hashing");
  const auto file = dir / "sample.bin";
  writeSample(file, mebibytes << 20);
  const double megabytes = static_cast<double>(mebibytes << 20) / 1e6;

  const auto& all = HashAlgorithm::allCases();
  zv::HashMap onePassResult;
  const zv::HashAlgorithmProvider provider(all);
  onePassResult = provider.allHashesOfFile(file);  // warms the page cache
  const double onePass =
      bestSeconds(repetitions, [&] { onePassResult = provider.allHashesOfFile(file); });

  double singleSum = 0, slowest = 0, opensslSum = 0;
  std::string slowestName;
  bool identical = onePassResult.size() == all.size();
  fmt::print("{:<8} {:>12} {:>14}\n", "", "one alone", "openssl dgst");
  for (const auto& algorithm : all) {
    const zv::HashAlgorithmProvider single({algorithm});
    zv::HashMap singleResult;
    const double seconds =
        bestSeconds(repetitions, [&] { singleResult = single.allHashesOfFile(file); });
    std::string opensslHex;
    const double opensslSeconds =
        bestSeconds(repetitions, [&] { opensslHex = opensslDigest(algorithm, file); });
    identical = identical && singleResult.at(algorithm) == onePassResult.at(algorithm) &&
                opensslHex == lowerHex(onePassResult.at(algorithm));
    singleSum += seconds;
    opensslSum += opensslSeconds;
    if (seconds > slowest) {
      slowest = seconds;
      slowestName = algorithm.name();
    }
    fmt::print("{:<8} {:>10.3f} s {:>12.3f} s\n", algorithm.name(), seconds, opensslSeconds);
  }

  fmt::print("\nfile: {} MiB, best of {} runs, page cache warm\n", mebibytes, repetitions);
  fmt::print("one pass, all five:            {:.3f} s ({:.0f} MB/s)\n", onePass,
             megabytes / onePass);
  fmt::print("sum of five single passes:     {:.3f} s   ratio one pass / sum: {:.2f}\n", singleSum,
             onePass / singleSum);
  fmt::print("sum of five openssl dgst runs: {:.3f} s   ratio one pass / openssl: {:.2f}\n",
             opensslSum, onePass / opensslSum);
  fmt::print("slowest single algorithm:      {:.3f} s ({})   ratio one pass / slowest: {:.2f}\n",
             slowest, slowestName, onePass / slowest);
  fmt::print("digests identical across the three ways: {}\n", identical ? "yes" : "NO");

  // The concurrent path, reported on its own: it must give the very same digests.
  zv::HashMap concurrentResult;
  const double concurrent = bestSeconds(
      repetitions, [&] { concurrentResult = provider.allHashesOfFileConcurrently(file); });
  const bool concurrentIdentical = concurrentResult == onePassResult;
  identical = identical && concurrentIdentical;
  fmt::print("\nconcurrent pass (1 MiB blocks, one thread per algorithm): {:.3f} s ({:.0f} MB/s)\n",
             concurrent, megabytes / concurrent);
  fmt::print("ratio concurrent / one pass: {:.2f}   concurrent / slowest single: {:.2f}\n",
             concurrent / onePass, concurrent / slowest);
  fmt::print("concurrent digests identical: {}\n", concurrentIdentical ? "yes" : "NO");
  return identical ? 0 : 1;
}
