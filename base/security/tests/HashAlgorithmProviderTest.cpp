/*
 * Compares the digests of the hash provider with three references: the openssl command, fixed
 * values for empty input, and the provider's own in-memory hashing. File contents come from a
 * generator with a fixed seed, are written to a temporary folder and are hashed both in one pass
 * and by the concurrent path. Results are maps from algorithm to Base64 digest, so a whole set is
 * compared at once. An empty map stands for a file that could not be read, which differs from the
 * full map that empty input gives.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "base/config/util/Base64.h"
#include "base/security/DataDigest.h"
#include "base/security/HashAlgorithmProvider.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/TestRoot.h"

using zv::HashAlgorithm;
using zv::HashAlgorithmProvider;
using zv::HashAlgorithmPurposes;

namespace {

// Base64 digests of zero bytes, one for each of the five implemented algorithms. The map is built
// on the first call and stays alive until the process ends, so callers may keep the reference.
const zv::HashMap& digestsOfEmptyInput() {
  static const zv::HashMap map{
      {HashAlgorithm::md5(), "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {HashAlgorithm::sha1(), "2jmj7l5rSw0yVb/vlWAYkK/YBwk="},
      {HashAlgorithm::sha256(), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU="},
      {HashAlgorithm::sha384(), "OLBgp1GsljhM2TJ+sbHjaiH9txEUvgdDTAzHv2P24donTt6/529l+9Ua0vFImLlb"},
      {HashAlgorithm::sha512(),
       "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg=="},
  };
  return map;
}

// The digest that the openssl command computes for a file, as Base64.
std::string opensslDigest(const std::string& algorithm, const std::filesystem::path& file) {
  // With -binary the command writes the raw digest bytes instead of hexadecimal text, so encoding
  // its output gives the same form as the provider's map values.
  auto result = platform::runCommand({"openssl", "dgst", "-" + algorithm, "-binary", file});
  // The angle brackets cannot occur in Base64, so a failed command shows up as a mismatch and
  // cannot equal a digest by chance.
  if (!result || !result->exitedWith(0)) return "<openssl failed>";
  return zv::base64Encode(result->standardOutput);
}

// The seed is fixed, so each call yields the same sequence and a longer result starts with the
// bytes of a shorter one. Tests that need different contents must vary the size or add bytes of
// their own.
std::string randomContents(std::size_t size) {
  std::string contents(size, '\0');
  std::mt19937 random(7);
  for (char& c : contents) c = static_cast<char>(random());
  return contents;
}

}  // namespace

TEST(HashAlgorithmProviderTest, FileDigestsMatchTheOpensslCommand) {
  testing_support::TempDir dir;
  // 12411 bytes, so the input does not end on a 4096-byte boundary.
  const std::string contents = randomContents(3 * 4096 + 123);
  testing_support::writeFile(dir / "sample.bin", contents);

  const auto map =
      HashAlgorithmProvider(HashAlgorithmPurposes{}).allHashesOfFile(dir / "sample.bin");
  // Must hold before the loop: at() throws for an algorithm that the map lacks.
  ASSERT_EQ(map.size(), 5u);
  const std::pair<HashAlgorithm, std::string> names[] = {{HashAlgorithm::md5(), "md5"},
                                                         {HashAlgorithm::sha1(), "sha1"},
                                                         {HashAlgorithm::sha256(), "sha256"},
                                                         {HashAlgorithm::sha384(), "sha384"},
                                                         {HashAlgorithm::sha512(), "sha512"}};
  for (const auto& [algorithm, name] : names) {
    EXPECT_EQ(map.at(algorithm), opensslDigest(name, dir / "sample.bin")) << name;
  }
  EXPECT_EQ(HashAlgorithmProvider(HashAlgorithmPurposes{}).allHashesOfString(contents), map);
}

// Around the size from which files take the concurrent path, and across its block boundaries:
// both paths give the digests of the whole input.
TEST(HashAlgorithmProviderTest, BothFilePathsGiveTheDigestsOfTheWholeFile) {
  testing_support::TempDir dir;
  const HashAlgorithmProvider provider(HashAlgorithmPurposes{});
  constexpr std::size_t threshold = HashAlgorithmProvider::kConcurrentThreshold;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, threshold - 1, threshold,
                                 threshold + 1, 2 * threshold + 4096 + 5}) {
    const std::string contents = randomContents(size);
    testing_support::writeFile(dir / "sample.bin", contents);
    // Taken from memory, so a mistake shared by the two file paths still shows, which comparing
    // them only with each other would miss.
    const auto expected = provider.allHashesOfString(contents);
    EXPECT_EQ(provider.allHashesOfFile(dir / "sample.bin"), expected) << size;
    EXPECT_EQ(provider.allHashesOfFileConcurrently(dir / "sample.bin"), expected) << size;
  }
}

// Large files hashed from several threads at once, one of them on the process's hashing
// threads and the others in one pass each, all get their own digests; the process has no
// more threads afterwards than after its first large file.
TEST(HashAlgorithmProviderTest, LargeFilesHashedAtOnceGetTheirOwnDigestsAndNoNewThreads) {
  testing_support::TempDir dir;
  const HashAlgorithmProvider provider(HashAlgorithmPurposes{});
  // On Linux /proc/self/task has one entry for each thread of the process. The iterator can be
  // walked only once, so every call opens the folder anew.
  const auto threadCount = [] {
    const auto tasks = std::filesystem::directory_iterator("/proc/self/task");
    return std::distance(begin(tasks), end(tasks));
  };
  constexpr int kFiles = 4;
  std::vector<zv::HashMap> expected;
  for (int index = 0; index < kFiles; ++index) {
    // The generated parts share a prefix, so the length and the last letter make the files differ:
    // file 0 has 614401 bytes and ends in 'a', file 1 has 615378 and ends in 'b'. A digest
    // delivered to the wrong caller therefore cannot match.
    const std::string contents = randomContents((600 << 10) + 977 * index) + char('a' + index);
    testing_support::writeFile(dir / std::to_string(index), contents);
    expected.push_back(provider.allHashesOfString(contents));
  }
  // Has to run before the first count, so that threads started for the first large file are
  // already included in threadsBefore.
  ASSERT_EQ(provider.allHashesOfFileConcurrently(dir / "0"), expected[0]);
  const auto threadsBefore = threadCount();
  // Atomic because four threads add to it. Each mismatch adds 1, over 20 comparisons in all.
  std::atomic<int> wrong = 0;
  std::vector<std::thread> callers;
  // Each thread gets its own copy of index, as the loop goes on changing the variable while the
  // threads run.
  for (int index = 0; index < kFiles; ++index)
    callers.emplace_back([&, index] {
      for (int round = 0; round < 5; ++round)
        wrong +=
            provider.allHashesOfFileConcurrently(dir / std::to_string(index)) != expected[index];
    });
  // The threads use this function's locals by reference, so they must end before wrong is read and
  // before those locals go away.
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(threadCount(), threadsBefore);
}

TEST(HashAlgorithmProviderTest, UnreadableFileGivesTheEmptyMapAndOneErrorLine) {
  testing_support::TempDir dir;
  const HashAlgorithmProvider provider(HashAlgorithm::allCases());
  {
    testing_support::LogCapture log;
    EXPECT_TRUE(provider.allHashesOfFile(dir / "missing").empty());
    EXPECT_EQ(log->lines().size(), 1u);
    EXPECT_TRUE(log->contains("Unable to open input stream for " + (dir / "missing").string()));
  }
  {
    // A folder is refused when opened: no digests of empty input.
    testing_support::LogCapture log;
    EXPECT_TRUE(provider.allHashesOfFile(dir.path()).empty());
    EXPECT_EQ(log->lines().size(), 1u);
    EXPECT_TRUE(log->contains("Unable to open input stream for " + dir.path().string()));
    EXPECT_TRUE(provider.allHashesOfFileConcurrently(dir.path()).empty());
    EXPECT_TRUE(provider.allHashesOfFileConcurrently(dir / "missing").empty());
    // One line from the first call and one from each of the two concurrent calls: the concurrent
    // path also reports a refused file exactly once.
    EXPECT_EQ(log->lines().size(), 3u);
  }
}

TEST(HashAlgorithmProviderTest, EveryPurposeSetSelectsAllFiveAlgorithms) {
  for (auto purpose :
       {HashAlgorithmPurposes{}, HashAlgorithmPurposes::signing(),
        HashAlgorithmPurposes::identification() | HashAlgorithmPurposes::modificationDetection()}) {
    // No purpose, a single one and two combined all select the same list, in the same order.
    EXPECT_EQ(HashAlgorithmProvider::allAlgorithms(purpose), HashAlgorithm::allCases());
    EXPECT_EQ(HashAlgorithmProvider(purpose).allHashesOfData({}), digestsOfEmptyInput());
  }
  EXPECT_EQ(HashAlgorithmProvider(HashAlgorithmPurposes{}).allHashesOfString(""),
            digestsOfEmptyInput());
}

TEST(HashAlgorithmProviderTest, ListsGiveOneEntryPerImplementedAlgorithm) {
  // With no algorithms the map is empty although there is input to hash.
  EXPECT_TRUE(HashAlgorithmProvider(std::vector<HashAlgorithm>{}).allHashesOfString("x").empty());

  // The result is keyed by algorithm, so naming SHA1 twice still leaves one entry.
  const HashAlgorithmProvider twice({HashAlgorithm::sha1(), HashAlgorithm::sha1()});
  EXPECT_EQ(twice.allHashesOfString("").size(), 1u);

  testing_support::LogCapture log;
  // The first algorithm has no implementation. It is left out of the result without costing the
  // other two their digests.
  const HashAlgorithmProvider mixed(
      {HashAlgorithm::authenticode2(), HashAlgorithm::md5(), HashAlgorithm::sha512()});
  const auto map = mixed.allHashesOfString("");
  EXPECT_EQ(
      map,
      (zv::HashMap{{HashAlgorithm::md5(), digestsOfEmptyInput().at(HashAlgorithm::md5())},
                   {HashAlgorithm::sha512(), digestsOfEmptyInput().at(HashAlgorithm::sha512())}}));
}

TEST(HashAlgorithmProviderTest, HexadecimalDigestsOfBytes) {
  const std::vector<std::uint8_t> bytes{'a', 'b', 'c'};
  // The hexadecimal form uses upper-case letters, two characters a byte: 40 for SHA1 and 64 for
  // SHA256.
  EXPECT_EQ(zv::sha1Hexadecimal(bytes), "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(zv::sha256Hexadecimal(bytes),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}
