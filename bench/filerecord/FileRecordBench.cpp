// Two measurements of the enforcement family's file record, each against a baseline made in
// the same run, rounds alternating so that a noisy machine hurts both alike:
//
// 1. SHA-256 of a file through QELFileInfo against OpenSSL's SHA-256 over the same file with
//    the same reads (positioned reads of 256 KiB, the same read-ahead advice), warm cache.
// 2. The Mach-O facts of a sparse universal file with two 500 MB slices against one with two
//    1 MB slices: only the headers are read, so the slices' size must not matter.
//
//   filerecord_bench [size in MiB, default 256] [rounds, default 7]
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/security/macho/MachORecords.h"
#include "bench/support/BenchArguments.h"
#include "enforcement/policy/records/QELFileInfo.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBuffer = 256 << 10;
// Caps the explicit read-ahead request at 10,485,760 bytes; a shorter file asks for its own size
// only.
constexpr off_t kReadAhead = 10 << 20;

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// One timing per round. Both figures need at least one value: `min` dereferences the found element
// and `median` indexes the sorted copy.
struct Series {
  std::vector<double> values;
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double median() const {
    // Sorts a copy, so `values` keeps the order of the rounds.
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end());
    // With 7 values this is index 3, the middle one; with 4 it is index 2, the upper of the two
    // middle values, with no averaging.
    return sorted[sorted.size() / 2];
  }
};

std::string opensslSha256(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  // The size comes from seeking to the end. The descriptor's offset stays there, which does no
  // harm because `pread` below names its own position.
  const off_t size = ::lseek(fd, 0, SEEK_END);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  ::posix_fadvise(fd, 0, std::min<off_t>(size, kReadAhead), POSIX_FADV_WILLNEED);
  // A file smaller than 256 KiB gets a buffer of just its own size.
  std::vector<unsigned char> buffer(std::min<std::size_t>(static_cast<std::size_t>(size), kBuffer));
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  off_t done = 0;
  // `done` is both the count of bytes hashed and the next read position, so a short read simply
  // continues where it stopped.
  while (done < size) {
    const ssize_t got =
        ::pread(fd, buffer.data(), std::min<std::size_t>(buffer.size(), size - done), done);
    // An error or an early end of file must leave the loop, since `done` would otherwise never
    // reach `size`.
    if (got <= 0) break;
    EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got));
    done += got;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  ::close(fd);
  // Uses the record's own conversion from digest to string, so that `main` can compare the two
  // results as strings.
  return qel::QELFileInfo::hashFromDigest(std::span(digest, length));
}

std::string recordSha256(const std::filesystem::path& file) {
  // Two things are checked before use, the returned result and the pointer in it; a failure of
  // either, or a missing digest, becomes an empty string.
  auto record = qel::QELFileInfo::initWithPath(file.string());
  return record && *record ? (*record)->SHA256().value_or("") : "";
}

// A universal file of two slices, each a small executable header at the start of `sliceBytes`
// of holes: the file is sparse, so it takes no room however large the slices are.
std::filesystem::path sparseUniversal(const std::filesystem::path& folder,
                                      std::uint64_t sliceBytes) {
  const auto path = folder / ("universal-" + std::to_string(sliceBytes));
  std::string bytes;
  // Writes a 32-bit value most significant byte first, growing the buffer with zeros as needed:
  // `big(4, 2)` stores 00 00 00 02 at bytes 4 to 7. The universal header is big-endian on every
  // machine.
  const auto big = [&](std::size_t at, std::uint32_t value) {
    if (bytes.size() < at + 4) bytes.resize(at + 4, '\0');
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
  };
  // The same with the least significant byte first, for the slices' own headers: `little(12, 2)`
  // stores 02 00 00 00.
  const auto little = [&](std::size_t at, std::uint32_t value) {
    if (bytes.size() < at + 4) bytes.resize(at + 4, '\0');
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
  };
  // Slices start on 16 KiB boundaries. For 500,000,000 bytes the size rounds up to 500,006,912,
  // which puts the second slice at 500,023,296; for 1,000,000 it lands at 1,032,192.
  const std::uint64_t first = 16384,
                      second = first + ((sliceBytes + 16383) & ~std::uint64_t{16383});
  big(0, zv::macho::kFatMagic);
  big(4, 2);
  const std::int32_t types[] = {zv::macho::kCpuTypeX86_64, zv::macho::kCpuTypeArm64};
  const std::uint64_t offsets[] = {first, second};
  // Each architecture entry takes 20 bytes after the 8-byte header: CPU type, subtype (left zero),
  // offset, size and alignment. Offset and size are 32-bit fields here, so a slice size must keep
  // both below 4 GiB.
  for (int i = 0; i < 2; ++i) {
    big(8 + 20 * i, static_cast<std::uint32_t>(types[i]));
    big(16 + 20 * i, static_cast<std::uint32_t>(offsets[i]));
    big(20 + 20 * i, static_cast<std::uint32_t>(sliceBytes));
    // The alignment is stored as a power of two: 2^14 is 16384, matching the offsets above.
    big(24 + 20 * i, 14);
  }
  {
    // The enclosing block closes the stream, so the universal header is written out before the
    // loop below reopens the file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  for (int i = 0; i < 2; ++i) {
    bytes.clear();
    little(0, zv::macho::kMagic64);
    little(4, static_cast<std::uint32_t>(types[i]));
    little(12, 2);  // an executable with no load commands
    // Writing the last field, already zero, extends the buffer to the full 32 bytes of a 64-bit
    // Mach-O header.
    little(28, 0);
    // Opening for both input and output keeps the existing contents; output alone would truncate
    // the universal header and the first slice away.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offsets[i]));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Extends the file to the end of the second slice, so that both slices lie within it; the added
  // range is a hole.
  std::filesystem::resize_file(path, second + sliceBytes);
  return path;
}

// Folds the facts into one number, which makes the calls' results used and lets `main` compare two
// files. Zero stands for a record that could not be made, so `main` rejects it even when both
// files agree on it.
std::size_t machOFacts(const std::filesystem::path& file) {
  auto record = qel::QELFileInfo::initWithPath(file.string());
  if (!record || !*record) return 0;
  auto& info = **record;
  return info.machHeaders().size() + info.isFat() + info.machFileType() + info.isMissingPageZero() +
         info.isExecutable();
}

long peakKilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives this in KiB. It is the high-water mark of the whole process, so it covers the
  // hashing rounds as well as the Mach-O ones.
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = bench::readBenchArguments(
      argc, argv, "filerecord_bench",
      "SHA-256 through the enforcement family's file record against OpenSSL's over the same "
      "reads, and the Mach-O facts of large against small slices.",
      {{"size", "size of the hashed file in MiB", 256}, {"rounds", "rounds", 7}});
  // The numbers come in the order the options are declared above: size, then rounds.
  const auto mebibytes = static_cast<std::size_t>(arguments.numbers[0]);
  const int rounds = static_cast<int>(arguments.numbers[1]);
  // The process id keeps simultaneous runs out of each other's folders.
  const auto folder =
      std::filesystem::temp_directory_path() / ("filerecord-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);

  const auto data = folder / "data.bin";
  {
    std::vector<char> block(1 << 20);
    // A fixed seed gives the same file contents on each run of the same size.
    std::mt19937_64 random(1);
    std::ofstream out(data, std::ios::binary);
    for (std::size_t i = 0; i < mebibytes; ++i) {
      for (auto& byte : block) byte = static_cast<char>(random());
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // Besides checking that both ways agree, this reads the whole file before any timing starts,
  // which warms the page cache for the first round.
  if (recordSha256(data) != opensslSha256(data)) {
    std::fprintf(stderr, "the digests differ\n");
    return 1;
  }
  Series record, baseline;
  for (int round = 0; round < rounds; ++round) {
    for (int which = 0; which < 2; ++which) {
      const bool recordFirst = round % 2 == 0;
      // Even rounds run the record first, odd rounds the baseline: in round 1, `which` 0 gives
      // true == false, so OpenSSL goes first. Neither side always gets the place after the other.
      const bool runRecord = (which == 0) == recordFirst;
      const auto start = Clock::now();
      runRecord ? (void)recordSha256(data) : (void)opensslSha256(data);
      (runRecord ? record : baseline).values.push_back(seconds(Clock::now() - start));
    }
  }
  std::printf(
      "SHA-256 of %zu MiB, %d rounds: file record min %.3f s median %.3f s; OpenSSL min %.3f s "
      "median %.3f s; ratio min %.3f median %.3f\n",
      mebibytes, rounds, record.min(), record.median(), baseline.min(), baseline.median(),
      record.min() / baseline.min(), record.median() / baseline.median());

  const auto huge = sparseUniversal(folder, 500'000'000);
  const auto small = sparseUniversal(folder, 1'000'000);
  // Timings mean something only if both files were recognised and yield the same facts, hence the
  // separate test for zero.
  if (machOFacts(huge) != machOFacts(small) || machOFacts(huge) == 0) {
    std::fprintf(stderr, "the Mach-O facts differ\n");
    return 1;
  }
  // One record is too brief to time well alone, so each sample times 2000 and divides, giving
  // microseconds per record.
  constexpr int kRecords = 2000;
  Series hugeSeries, smallSeries;
  for (int round = 0; round < rounds; ++round) {
    for (int which = 0; which < 2; ++which) {
      // Alternates the order as in the hashing rounds: the huge file goes first in even rounds.
      const bool hugeRun = (which == 0) == (round % 2 == 0);
      const auto start = Clock::now();
      for (int i = 0; i < kRecords; ++i) (void)machOFacts(hugeRun ? huge : small);
      (hugeRun ? hugeSeries : smallSeries)
          .values.push_back(seconds(Clock::now() - start) / kRecords * 1e6);
    }
  }
  std::printf(
      "Mach-O facts per record, %d rounds of %d: two 500 MB slices min %.1f us median %.1f us; "
      "two 1 MB slices min %.1f us median %.1f us; ratio min %.3f median %.3f; peak resident "
      "%ld KiB\n",
      rounds, kRecords, hugeSeries.min(), hugeSeries.median(), smallSeries.min(),
      smallSeries.median(), hugeSeries.min() / smallSeries.min(),
      hugeSeries.median() / smallSeries.median(), peakKilobytes());
  std::filesystem::remove_all(folder);
  return 0;
}
