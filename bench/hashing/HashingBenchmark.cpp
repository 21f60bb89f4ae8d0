// Hashing a file with all five algorithms, against a baseline doing the same reads in the same
// run, rounds alternating (min and median of each round's ratio):
//
// 1. Where the concurrent path starts to pay: the one-pass path (4 KiB reads, one thread) and
//    the concurrent path on the same small and middle-sized files.
// 2. Both paths against the slowest single algorithm reading the file with the same reads
//    (4 KiB blocks for the one-pass path, the concurrent path's blocks for it), up to the
//    largest size, and the path the agent takes (HashAlgorithmProvider::kConcurrentThreshold).
//
// Every file is in the page cache. The digests of all paths are compared with each other and,
// for one file, with the openssl command.
//
//   bench_hashing [largest size in MiB, default 1024] [rounds, default 5]
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include "base/config/util/Base64.h"
#include "base/config/util/Hexadecimal.h"
#include "base/security/FileInputStream.h"
#include "base/security/HashAlgorithmProvider.h"
#include "base/security/HashAlgorithmWrapper.h"
#include "bench/support/BenchArguments.h"
#include "bench/support/Series.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using zv::HashAlgorithm;
using zv::HashAlgorithmProvider;

constexpr std::size_t kOnePassBlock = 4096;
constexpr std::size_t kConcurrentBlock = zv::HashAlgorithmWrapper::kConcurrentBlock;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "bench_hashing: {}\n", what);
  std::exit(1);
}

void writeSample(const fs::path& file, std::size_t bytes) {
  std::ofstream out(file, std::ios::binary);
  std::mt19937_64 random(42);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  for (std::size_t written = 0; written < bytes; written += block.size() * 8) {
    for (auto& word : block) word = random();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(block.size() * 8, bytes - written)));
  }
}

// The baseline: one algorithm over the file through the same stream and blocks of `blockSize`.
void hashAlone(const HashAlgorithm& algorithm, const fs::path& file, std::size_t blockSize) {
  auto stream = zv::FileInputStream::open(file);
  auto creator = algorithm.makeHashCreator();
  if (!stream || !creator) fail("cannot hash " + file.string());
  std::vector<std::uint8_t> buffer(blockSize);
  while (true) {
    const auto count = (*stream)->read(buffer);
    if (!count) fail("cannot read " + file.string());
    if (*count == 0) break;
    creator->update(std::span(buffer.data(), *count));
  }
  (void)creator->finalizedHash();
}

zv::HashMap onePass(const HashAlgorithmProvider& provider, const fs::path& file) {
  auto stream = zv::FileInputStream::open(file);
  if (!stream) fail("cannot open " + file.string());
  return provider.allHashesOfStream(**stream);
}

std::string lowerHex(const std::string& base64) {
  std::string hex = zv::hexadecimalString(*zv::base64Decode(base64));
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

bool matchesOpenssl(const zv::HashMap& digests, const fs::path& file) {
  for (const auto& [algorithm, digest] : digests) {
    std::string name = algorithm.name();
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto result = platform::runCommand({"openssl", "dgst", "-" + name, file.string()});
    if (!result || !result->exitedWith(0)) fail("openssl dgst failed");
    std::string text = result->standardOutput;
    text = text.substr(text.rfind(' ') + 1);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (text != lowerHex(digest)) return false;
  }
  return true;
}

std::string sizeName(std::size_t bytes) {
  return bytes >= (1 << 20) ? fmt::format("{} MiB", bytes >> 20)
                            : fmt::format("{} KiB", bytes >> 10);
}

// Each round times `measured` and `baseline` once each, in turn, and keeps their ratio.
template <typename Measured, typename Baseline>
bench::Series ratios(int rounds, Measured&& measured, Baseline&& baseline, double floor) {
  bench::Series series;
  for (int round = 0; round < rounds; ++round) {
    const double top = bench::secondsPerCall(measured, floor);
    const double bottom = bench::secondsPerCall(baseline, floor);
    series.add(top / bottom);
  }
  return series;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = bench::readBenchArguments(
      argc, argv, "bench_hashing",
      "Hashing a file with all five algorithms, against a baseline doing the same reads.",
      {{"largest", "largest file in MiB", 1024}, {"rounds", "rounds", 5}});
  const std::size_t largest = static_cast<std::size_t>(arguments.numbers[0]) << 20;
  const int rounds = static_cast<int>(arguments.numbers[1]);
  testing_support::TempDir dir("bench-hashing");
  const HashAlgorithmProvider provider(HashAlgorithm::allCases());

  std::vector<std::size_t> sizes;
  for (std::size_t size = 16 << 10; size <= largest; size *= 4) sizes.push_back(size);
  std::vector<fs::path> files;
  for (const auto size : sizes) {
    files.push_back(dir / fmt::format("sample-{}.bin", size));
    writeSample(files.back(), size);
  }

  // Every path gives the same digests; the openssl command agrees on a middle-sized file.
  bool identical = true;
  for (const auto& file : files) {
    const auto expected = onePass(provider, file);
    identical = identical && expected.size() == 5 &&
                provider.allHashesOfFileConcurrently(file) == expected &&
                provider.allHashesOfFile(file) == expected;
  }
  identical = identical && matchesOpenssl(provider.allHashesOfFile(files[2]), files[2]);

  // The slowest single algorithm, on a file of 64 MiB or the largest below it.
  std::size_t probe = 0;
  while (probe + 1 < sizes.size() && sizes[probe + 1] <= (64u << 20)) ++probe;
  HashAlgorithm slowest = HashAlgorithm::allCases().front();
  double slowestSeconds = 0;
  fmt::print("{:<8} {:>10}   (alone, {} file, {} reads, best of 3)\n", "", "MB/s",
             sizeName(sizes[probe]), sizeName(kConcurrentBlock));
  for (const auto& algorithm : HashAlgorithm::allCases()) {
    double best = 1e300;
    for (int i = 0; i < 3; ++i)
      best = std::min(
          best, bench::secondsOf([&] { hashAlone(algorithm, files[probe], kConcurrentBlock); }));
    fmt::print("{:<8} {:>10.0f}\n", algorithm.name(), sizes[probe] / best / 1e6);
    if (best > slowestSeconds) {
      slowestSeconds = best;
      slowest = algorithm;
    }
  }

  fmt::print(
      "\n1. concurrent path / one-pass path (ratios per round, {} rounds; < 1: concurrent "
      "is faster)\n",
      rounds);
  fmt::print("{:>10} {:>8} {:>8}\n", "size", "min", "median");
  for (std::size_t i = 0; i < sizes.size() && sizes[i] <= (64u << 20); ++i) {
    const auto series = ratios(
        rounds, [&] { (void)provider.allHashesOfFileConcurrently(files[i]); },
        [&] { (void)onePass(provider, files[i]); }, 0.05);
    fmt::print("{:>10} {:>8.2f} {:>8.2f}\n", sizeName(sizes[i]), series.min(), series.median());
  }

  fmt::print(
      "\n2. all five / {} alone with the same reads: the one-pass path (4 KiB reads, up to 64 "
      "MiB) and the concurrent path ({} reads); the agent takes the concurrent path from {}\n",
      slowest.name(), sizeName(kConcurrentBlock),
      sizeName(HashAlgorithmProvider::kConcurrentThreshold));
  fmt::print("{:>10} {:>8} {:>8}   {:>8} {:>8} {:>10}  {}\n", "size", "one pass", "median",
             "concur.", "median", "MB/s", "agent");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const bool concurrent = sizes[i] >= HashAlgorithmProvider::kConcurrentThreshold;
    std::string onePassFigures = fmt::format("{:>8} {:>8}", "-", "-");
    if (sizes[i] <= (64u << 20)) {
      const auto series = ratios(
          rounds, [&] { (void)onePass(provider, files[i]); },
          [&] { hashAlone(slowest, files[i], kOnePassBlock); }, 0.05);
      onePassFigures = fmt::format("{:>8.2f} {:>8.2f}", series.min(), series.median());
    }
    double pathSeconds = 1e300;
    const auto series = ratios(
        rounds,
        [&] {
          pathSeconds = std::min(pathSeconds, bench::secondsOf([&] {
                                   (void)provider.allHashesOfFileConcurrently(files[i]);
                                 }));
        },
        [&] { hashAlone(slowest, files[i], kConcurrentBlock); }, 0.05);
    fmt::print("{:>10} {}   {:>8.2f} {:>8.2f} {:>10.0f}  {}\n", sizeName(sizes[i]), onePassFigures,
               series.min(), series.median(), sizes[i] / pathSeconds / 1e6,
               concurrent ? "concurrent" : "one pass");
  }
  fmt::print("\ndigests identical across paths and with openssl dgst: {}\n",
             identical ? "yes" : "NO");
  return identical ? 0 : 1;
}
