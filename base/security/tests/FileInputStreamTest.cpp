/*
 * Reads a 100000-byte regular file through the input stream until it reports its end, then hands
 * one FIFO to several file readers and expects each to fail without blocking.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/security/FileInputStream.h"
#include "base/security/HashAlgorithmProvider.h"
#include "base/security/MachHeader.h"
#include "base/security/SecurityUtilities.h"
#include "platform/files/RegularFile.h"
#include "testing/support/FifoAtPath.h"
#include "testing/support/TempDir.h"

using namespace zv;
using testing_support::FifoAtPath;
using testing_support::TempDir;

TEST(FileInputStreamTest, ReadsARegularFileToItsEnd) {
  TempDir dir;
  // The file is larger than the 65536-byte buffer, so one read cannot return it all: the loop
  // needs at least two reads with data before the one that returns 0.
  testing_support::writeFile(dir / "data", std::string(100000, 'x'));
  auto stream = FileInputStream::open(dir / "data");
  ASSERT_TRUE(stream) << stream.error().message();
  std::vector<std::uint8_t> buffer(65536);
  std::size_t total = 0;
  for (;;) {
    auto got = (*stream)->read(buffer);
    ASSERT_TRUE(got);
    // A successful read of 0 bytes is the end of the file; errors have already stopped the test at
    // the assertion above.
    if (*got == 0) break;
    total += *got;
  }
  EXPECT_EQ(total, 100000u);
}

// Inventories and item checks point these readers at paths that users control: a FIFO put there
// is answered with an error at once instead of holding the scanning thread for ever.
TEST(FileInputStreamTest, ReadersOfScannedFilesRefuseAFifoWithoutWaiting) {
  TempDir dir;
  FifoAtPath fifo(dir / "fifo");
  struct Case {
    const char* name;
    // Turns each reader's own sign of failure, such as an error value or an empty map, into one
    // bool, so that the loop below handles them all alike.
    std::function<bool()> refused;
  };
  const HashAlgorithmProvider hashes(HashAlgorithm::allCases());
  const Case cases[] = {
      {"input stream",
       [&] {
         auto stream = FileInputStream::open(fifo.path());
         return !stream && stream.error() == platform::notRegularFileError();
       }},
      {"file hashes", [&] { return hashes.allHashesOfFile(fifo.path()).empty(); }},
      {"file hashes, concurrently",
       [&] { return hashes.allHashesOfFileConcurrently(fifo.path()).empty(); }},
      {"Mach-O header", [&] { return !MachHeader::read(fifo.path()); }},
      {"certificate file", [&] { return !SecurityUtilities::certificateFromPemFile(fifo.path()); }},
      {"private key file", [&] { return !SecurityUtilities::privateKeyFromPemFile(fifo.path()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as false, so a reader that returns promptly but accepts the FIFO passes the first
    // check and still fails the second.
    bool refused = false;
    EXPECT_TRUE(fifo.returnsPromptly([&] { refused = c.refused(); }));
    EXPECT_TRUE(refused);
  }
}
