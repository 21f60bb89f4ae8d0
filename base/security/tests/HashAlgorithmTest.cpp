/*
 * Covers the layer below the hash provider: the identifiers of the algorithms, the creators that
 * take bytes piece by piece, and the wrappers that hash bytes or a stream. Streams are scripted in
 * memory, so a test decides where blocks end and whether the last read fails. The sequential pass
 * is checked against hashing the joined text, and the concurrent pass against the sequential one.
 * A pass uses up its stream, so passes over the same data need a stream each.
 */
#include <gtest/gtest.h>

#include <deque>

#include "base/security/HashAlgorithmWrapper.h"
#include "testing/support/TestRoot.h"

using zv::Hash;
using zv::HashAlgorithm;
using zv::HashAlgorithmError;
using zv::HashAlgorithmWrapper;

namespace {

// Views the characters without copying them, so the text must outlive the span; string literals
// do.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Hands out its blocks one read at a time, then fails (or ends) as told.
class ScriptedStream : public zv::InputStream {
 public:
  ScriptedStream(std::deque<std::string> blocks, bool failAtEnd)
      : blocks_(std::move(blocks)), failAtEnd_(failAtEnd) {}

  // Returns at most one block a call, or as much of it as the buffer holds, and keeps the rest. A
  // block of 1913 bytes read through a 1000-byte buffer comes out as 1000 and then 913.
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buffer) override {
    if (blocks_.empty()) {
      // Reached only after the last block has been handed out, so a failing stream first delivers
      // all its data. Further reads fail again.
      if (failAtEnd_) return std::unexpected(std::make_error_code(std::errc::io_error));
      return 0;
    }
    std::string& block = blocks_.front();
    const size_t count = std::min(block.size(), buffer.size());
    std::copy_n(block.begin(), count, buffer.begin());
    block.erase(0, count);
    // A used-up block has to go at once. Left in place, it would make the next read return 0,
    // which readers take for the end of the stream. For the same reason a script should not
    // contain empty blocks.
    if (block.empty()) blocks_.pop_front();
    return count;
  }

 private:
  std::deque<std::string> blocks_;
  bool failAtEnd_;
};

}  // namespace

TEST(HashAlgorithmTest, TableOfKnownAlgorithms) {
  struct Row {
    const HashAlgorithm& algorithm;
    const char* guid;
    const char* name;
    size_t digestBytes;
    size_t base64Characters;
  };
  // Base64 turns each started group of 3 bytes into 4 characters: 20 bytes make 7 groups and 28
  // characters, while 48 bytes make 16 full groups and 64 characters without padding.
  const Row rows[] = {
      {HashAlgorithm::md5(), "144DBCA2-6F60-4F57-BE20-921170055F39", "MD5", 16, 24},
      {HashAlgorithm::sha1(), "3BC0E8A0-CAA1-40E0-B705-C8D990C0BABF", "SHA1", 20, 28},
      {HashAlgorithm::sha256(), "1A160EE1-61C1-41F2-8758-A7562E84B358", "SHA256", 32, 44},
      {HashAlgorithm::sha384(), "6ACC421A-B43C-48A0-B9CA-D80DD241CF72", "SHA384", 48, 64},
      {HashAlgorithm::sha512(), "43F85437-2E39-4CA5-869D-1853F0698FCB", "SHA512", 64, 88},
  };
  // The loop indexes allCases() by row, so the lengths must agree first. The order of the rows is
  // part of what is checked.
  ASSERT_EQ(HashAlgorithm::allCases().size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(HashAlgorithm::allCases()[i], row.algorithm);
    EXPECT_EQ(row.algorithm.description(), row.guid);
    EXPECT_EQ(row.algorithm.name(), row.name);
    EXPECT_EQ(row.algorithm.debugDescription(), std::string(row.name) + " (" + row.guid + ")");
    const Hash hash = HashAlgorithmWrapper::make(row.algorithm)->hash(bytesOf("abc"));
    EXPECT_EQ(hash.digest.size(), row.digestBytes);
    EXPECT_EQ(hash.base64StringValue().size(), row.base64Characters);
  }
  // This algorithm has an identifier and a name but is kept out of allCases().
  EXPECT_EQ(HashAlgorithm::unsupported(), std::vector{HashAlgorithm::authenticode2()});
  EXPECT_EQ(HashAlgorithm::authenticode2().name(), "Auth2");
}

TEST(HashAlgorithmTest, ConstructionAndDecodingFromGuids) {
  // Letter case does not matter when decoding, but encoding writes upper case, so the text may
  // change on the way through.
  auto lower = HashAlgorithm::decode("1a160ee1-61c1-41f2-8758-a7562e84b358");
  ASSERT_TRUE(lower);
  EXPECT_EQ(*lower, HashAlgorithm::sha256());
  EXPECT_EQ(lower->encode(), "1A160EE1-61C1-41F2-8758-A7562E84B358");

  // The identifier is known here but has no implementation. That gives a different code from the
  // well-formed but unknown identifier below, and the message can include the name.
  auto auth2 = HashAlgorithm::decode("FBB9149B-5731-499F-8603-22F7871901F9");
  ASSERT_FALSE(auth2);
  EXPECT_EQ(auth2.error().code, HashAlgorithmError::Code::UnsupportedAlgorithm);
  EXPECT_EQ(auth2.error().description(),
            "Unsupported hash algorithm Auth2 (FBB9149B-5731-499F-8603-22F7871901F9)");

  const auto stranger = zv::uuidLiteral("03DEBC44-CCE2-4D54-AF48-E809CD06771D");
  auto unknown = HashAlgorithm::fromId(stranger);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, HashAlgorithmError::Code::UnrecognizedIdentifier);
  EXPECT_EQ(unknown.error().description(),
            "Unrecognized hash algorithm ID 03DEBC44-CCE2-4D54-AF48-E809CD06771D");

  // A name is not accepted in place of an identifier, even that of an implemented algorithm.
  auto notGuid = HashAlgorithm::decode("SHA256");
  ASSERT_FALSE(notGuid);
  EXPECT_EQ(notGuid.error().code, HashAlgorithmError::Code::InvalidIdentifierText);
}

TEST(HashAlgorithmTest, AlgorithmWithoutImplementationHasNoWrapper) {
  testing_support::LogCapture log;
  EXPECT_FALSE(HashAlgorithmWrapper::make(HashAlgorithm::authenticode2()));
  EXPECT_TRUE(log->contains(
      "Unrecognized hash algorithm \"Auth2\" passed to HashAlgorithm.makeHashMaker()"));
}

TEST(HashAlgorithmTest, CreatorsAreValuesThatContinueIndependently) {
  auto creator = *HashAlgorithm::sha1().makeHashCreator();
  creator.update(bytesOf("ab"));
  // Copied after "ab", so both creators share that prefix and then go their own ways to "abc" and
  // "abd".
  auto copy = creator;
  creator.update(bytesOf("c"));
  copy.update(bytesOf("d"));
  const auto wrapper = *HashAlgorithmWrapper::make(HashAlgorithm::sha1());
  // Asked for twice on purpose: finalizing must leave the creator's state as it was, so the second
  // call gives the same hash.
  EXPECT_EQ(creator.finalizedHash(), wrapper.hash(bytesOf("abc")));
  EXPECT_EQ(creator.finalizedHash(), wrapper.hash(bytesOf("abc")));
  EXPECT_EQ(copy.finalizedHash(), wrapper.hash(bytesOf("abd")));
  // The wrapper's initial state is never touched.
  EXPECT_EQ(wrapper.hash(bytesOf("abc")).base64StringValue(), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
}

TEST(HashAlgorithmTest, OnePassFeedsEveryWrapperEveryBlock) {
  const auto sha256 = *HashAlgorithmWrapper::make(HashAlgorithm::sha256());
  const auto md5 = *HashAlgorithmWrapper::make(HashAlgorithm::md5());
  // The blocks split a word, so the hashes can match only if state carries over from block to
  // block.
  ScriptedStream stream({"hello ", "wor", "ld"}, false);
  // Results come back by position, one for each wrapper given. The repeated SHA256 gets its own
  // third entry and is not merged, unlike in a map keyed by algorithm.
  auto hashes = HashAlgorithmWrapper::hashAll({sha256, md5, sha256}, stream);
  ASSERT_TRUE(hashes);
  ASSERT_EQ(hashes->size(), 3u);
  EXPECT_EQ((*hashes)[0], sha256.hash(bytesOf("hello world")));
  EXPECT_EQ((*hashes)[1], md5.hash(bytesOf("hello world")));
  EXPECT_EQ((*hashes)[2], (*hashes)[0]);

  // A stream that ends at once is valid input and gives the digest of zero bytes, not an error.
  ScriptedStream empty({}, false);
  auto emptyHash = sha256.hash(empty);
  ASSERT_TRUE(emptyHash);
  EXPECT_EQ(emptyHash->base64StringValue(), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(HashAlgorithmTest, ReadFailureFailsInsteadOfHashingWhatWasRead) {
  testing_support::LogCapture log;
  const auto sha256 = *HashAlgorithmWrapper::make(HashAlgorithm::sha256());
  // Both blocks arrive before the error, so a digest could be computed from them. It would look
  // valid and describe only part of the data, which is why the pass must return the error.
  ScriptedStream stream({"first block", "second block"}, true);
  auto hashes = HashAlgorithmWrapper::hashAll({sha256}, stream);
  ASSERT_FALSE(hashes);
  EXPECT_EQ(hashes.error(), std::errc::io_error);
  EXPECT_EQ(log->count("Error reading stream: "), 1u);
}

TEST(HashAlgorithmTest, ConcurrentPassGivesTheSameHashes) {
  std::vector<HashAlgorithmWrapper> wrappers;
  for (const auto& algorithm : HashAlgorithm::allCases()) {
    wrappers.push_back(*HashAlgorithmWrapper::make(algorithm));
  }
  // Repeats the first algorithm, so six wrappers must give six results in order.
  wrappers.push_back(wrappers.front());
  std::deque<std::string> blocks;
  // Sizes grow from 100 to 1913 bytes and pass 1000, the figure given to the concurrent pass
  // below, at i = 25 with 1025 bytes.
  for (int i = 0; i < 50; ++i) blocks.push_back(std::string(100 + i * 37, static_cast<char>(i)));

  ScriptedStream sequential(blocks, false);
  ScriptedStream concurrent(blocks, false);
  auto expected = HashAlgorithmWrapper::hashAll(wrappers, sequential);
  auto actual = HashAlgorithmWrapper::hashAllConcurrently(wrappers, concurrent, 1000);
  ASSERT_TRUE(expected && actual);
  EXPECT_EQ(*actual, *expected);

  ScriptedStream empty({}, false);
  EXPECT_EQ(HashAlgorithmWrapper::hashAllConcurrently(wrappers, empty, 64)->front(),
            wrappers.front().hash(bytesOf("")));
  // The stream is already at its end here; with no wrappers the pass still succeeds and returns an
  // empty list.
  EXPECT_TRUE(HashAlgorithmWrapper::hashAllConcurrently({}, empty, 64)->empty());

  testing_support::LogCapture log;
  ScriptedStream failing(blocks, true);
  auto failed = HashAlgorithmWrapper::hashAllConcurrently(wrappers, failing, 1000);
  ASSERT_FALSE(failed);
  // One line for the whole pass, not one for each of the six wrappers.
  EXPECT_EQ(log->count("Error reading stream: "), 1u);
  // Fails on the very first read, before there is any block to hash.
  ScriptedStream failingAtOnce({}, true);
  EXPECT_FALSE(HashAlgorithmWrapper::hashAllConcurrently(wrappers, failingAtOnce, 1000));
}
