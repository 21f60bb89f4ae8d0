/*
 * Checks the Mach-O header reader on real binaries and on copies whose bytes are altered in place.
 * For thin files the expected values come from running otool; for universal files they come from
 * the thin file that matches the first slice. The reader's answer has two layers: an error when
 * the file cannot be opened or ends too early, and an empty value when the content is not an
 * acceptable Mach-O file. The tests keep these apart, since callers have to handle both.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/security/MachHeader.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/TestRoot.h"

using zv::MachHeader;
using zv::MachHeaderError;
using FileType = MachHeader::FileType;

namespace {

// The macro has to be defined when compiling and names the folder of sample binaries.
const std::filesystem::path kFiles = ZV_MACHO_FILES_DIR;

std::string bytesOf(const std::filesystem::path& file) { return testing_support::readFile(file); }

// Writes the most significant byte first: 0xCAFEBABF becomes CA FE BA BF. It overwrites in place,
// so the string must already have 4 bytes from the offset on.
void putBig32(std::string& bytes, size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (24 - 8 * i));
}

// Writes the least significant byte first: 13 becomes 0D 00 00 00. The same length rule applies.
void putLittle32(std::string& bytes, size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

// The cast matters where char is signed: a byte such as 0xCA would otherwise widen to a negative
// number, and its high bits would spoil the bytes already shifted in.
std::uint32_t big32(const std::string& bytes, size_t offset) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<std::uint8_t>(bytes[offset + i]);
  return value;
}

// What llvm-otool prints for a thin file's header.
struct OtoolHeader {
  std::uint32_t magic, cputype, cpusubtype, caps, filetype, ncmds, sizeofcmds, flags;
};

// Skips lines up to the column headings, found by the word "magic", and parses the line after
// them. If the tool gives no output, the fields stay zero and the caller's comparisons fail.
OtoolHeader otoolHeader(const std::filesystem::path& file) {
  auto result = platform::runCommand({"llvm-otool-14", "-h", file});
  EXPECT_TRUE(result && result->exitedWith(0));
  std::istringstream lines(result ? result->standardOutput : "");
  std::string line;
  while (std::getline(lines, line) && line.find("magic") == std::string::npos) {
  }
  std::getline(lines, line);
  std::istringstream fields(line);
  OtoolHeader header{};
  // The magic, caps and flags columns are hexadecimal and the others decimal, so the number base
  // is switched between fields. The order must follow the printed columns.
  fields >> std::hex >> header.magic >> std::dec >> header.cputype >> header.cpusubtype >>
      std::hex >> header.caps >> std::dec >> header.filetype >> header.ncmds >> header.sizeofcmds >>
      std::hex >> header.flags;
  return header;
}

// Unwraps both layers of the result. It throws because the fatal gtest assertions work only in
// functions returning void; gtest reports the exception as a failure of the test.
MachHeader headerOf(const std::filesystem::path& file) {
  auto header = MachHeader::read(file);
  if (!header) throw std::runtime_error(header.error().description());
  if (!*header) throw std::runtime_error(file.string() + " is not Mach-O");
  return **header;
}

class MachHeaderTest : public ::testing::Test {
 protected:
  // Returns the path so that a call can be nested directly in a read.
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    testing_support::writeFile(dir_ / name, bytes);
    return dir_ / name;
  }
  testing_support::TempDir dir_;
};

}  // namespace

TEST_F(MachHeaderTest, ThinFilesAgreeWithOtool) {
  const std::pair<const char*, FileType> files[] = {
      {"hello-x86_64", FileType::Execute},        {"hello-arm64", FileType::Execute},
      {"hello-x86_64.o", FileType::Object},       {"hello-arm64.o", FileType::Object},
      {"libhello-x86_64.dylib", FileType::Dylib}, {"libhello-arm64.dylib", FileType::Dylib},
  };
  for (const auto& [name, type] : files) {
    const MachHeader header = headerOf(kFiles / name);
    const OtoolHeader expected = otoolHeader(kFiles / name);
    // otool prints the magic as a number in the file's own order.
    EXPECT_EQ(header.magic(), __builtin_bswap32(expected.magic)) << name;
    // The file starts with the bytes CF FA ED FE. Read most significant byte first they give this
    // number, while otool shows 0xFEEDFACF, hence the byte swap above.
    EXPECT_EQ(header.magic(), 0xCFFAEDFEu) << name;
    // The reader's CPU type leaves out the top byte: 0x01000007 becomes 7 and 0x0100000C becomes
    // 12. The tool prints the full number, so it is masked here.
    EXPECT_EQ(header.cpuType().rawValue, static_cast<std::int32_t>(expected.cputype & 0xFFFFFF));
    EXPECT_EQ(header.cpuSubtype().rawValue, static_cast<std::int32_t>(expected.cpusubtype));
    EXPECT_EQ(header.fileType(), type) << name;
    EXPECT_EQ(static_cast<std::uint32_t>(header.fileType()), expected.filetype);
    EXPECT_EQ(header.numberOfCommands(), expected.ncmds);
    EXPECT_EQ(header.sizeOfCommands(), expected.sizeofcmds);
    EXPECT_EQ(header.flags().rawValue, expected.flags);
  }
  EXPECT_EQ(headerOf(kFiles / "hello-x86_64").cpuType(), MachHeader::CPUType(7));
  EXPECT_EQ(headerOf(kFiles / "hello-arm64").cpuType(), MachHeader::CPUType(12));
  EXPECT_EQ(MachHeader::CPUType(0x0100000C), MachHeader::CPUType(12));
  // The subtype drops its top byte as well, so 0x80000003 equals 3.
  EXPECT_EQ(MachHeader::CPUSubtype(static_cast<std::int32_t>(0x80000003)),
            MachHeader::CPUSubtype(3));
}

TEST_F(MachHeaderTest, UniversalFilesDescribeTheirFirstSlice) {
  const MachHeader thin = headerOf(kFiles / "hello-x86_64");
  const std::string universal = bytesOf(kFiles / "hello-universal");
  // The edits below rely on a big-endian universal header with 32-bit offsets, so the sample is
  // checked first.
  ASSERT_EQ(big32(universal, 0), 0xCAFEBABEu);
  const auto check = [&](const MachHeader& header) {
    EXPECT_EQ(header.cpuType(), MachHeader::CPUType(7));
    EXPECT_EQ(header.magic(), thin.magic());
    EXPECT_EQ(header.numberOfCommands(), thin.numberOfCommands());
    EXPECT_EQ(header.flags(), thin.flags());
  };
  check(headerOf(kFiles / "hello-universal"));

  // The same header stored little-endian: every word of the header and its 2 entries swapped.
  std::string swapped = universal;
  // 8 bytes of header and two 20-byte entries make 48 bytes, or 12 words. Each word is read from
  // the untouched copy, and the slices behind them keep their own byte order.
  for (size_t offset = 0; offset < 8 + 2 * 20; offset += 4) {
    putLittle32(swapped, offset, big32(universal, offset));
  }
  check(headerOf(write("swapped", swapped)));

  // A 64-bit universal header: 8-byte offsets.
  std::string wide(4096, '\0');
  // The words are the magic, the number of entries, then the entry's CPU type at 8 and subtype at
  // 12. Its offset fills bytes 16 to 23, of which the high word stays zero.
  putBig32(wide, 0, 0xCAFEBABF);
  putBig32(wide, 4, 1);
  putBig32(wide, 8, 0x01000007);
  putBig32(wide, 12, 3);
  putBig32(wide, 20, 4096);  // low word of the 8-byte offset
  // The string is 4096 bytes long so far, so the slice lands exactly at the offset written above.
  wide += bytesOf(kFiles / "hello-x86_64");
  check(headerOf(write("wide", wide)));
}

TEST_F(MachHeaderTest, FilesThatAreNotMachO) {
  testing_support::LogCapture log;
  // Ordinary text is no error: the result is empty and nothing is logged.
  EXPECT_EQ(MachHeader::read(write("text", "#!/bin/sh\necho hello\n")), std::nullopt);
  EXPECT_TRUE(log->lines().empty());

  // Both are shorter than the 4-byte magic. The second holds its first three bytes, so the file
  // type cannot be decided and the answer is an error, not "not Mach-O".
  for (const auto& [name, bytes] : {std::pair{"empty", std::string()}, {"three", "\xCF\xFA\xED"}}) {
    auto result = MachHeader::read(write(name, bytes));
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().code, MachHeaderError::Code::EndOfFile);
    EXPECT_EQ(result.error().description(), "The end of the file was reached.");
  }
  auto missing = MachHeader::read(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, MachHeaderError::Code::OpenFailed);

  // A header cut short inside its six values.
  const std::string thin = bytesOf(kFiles / "hello-arm64");
  // 20 bytes hold the magic and four of the values, where a full set ends at byte 28.
  auto cut = MachHeader::read(write("cut", thin.substr(0, 20)));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, MachHeaderError::Code::EndOfFile);

  std::string unknownType = thin;
  // The file type is the fourth word, at offset 12. A number without a matching enumerator gives
  // Unknown and does not make the read fail.
  putLittle32(unknownType, 12, 13);
  EXPECT_EQ(headerOf(write("type13", unknownType)).fileType(), FileType::Unknown);
}

TEST_F(MachHeaderTest, UntrustedSizesAndOffsetsStayInsideTheFile) {
  const std::string universal = bytesOf(kFiles / "hello-universal");
  testing_support::LogCapture log;

  std::string pastEnd = universal;
  // Offset 16 is where the first entry keeps its slice offset: 8 bytes of header, then CPU type
  // and subtype. The new value points 100 bytes past the end.
  putBig32(pastEnd, 16, static_cast<std::uint32_t>(universal.size()) + 100);
  auto past = MachHeader::read(write("past-end", pastEnd));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().code, MachHeaderError::Code::EndOfFile);

  // A slice that starts with a header's magic 8 bytes before the end: its values run past it.
  std::string nearEnd = universal;
  putBig32(nearEnd, 16, static_cast<std::uint32_t>(universal.size()) - 8);
  // Only 4 bytes follow this magic, enough for one of the six values.
  putBig32(nearEnd, universal.size() - 8, 0xCFFAEDFE);
  auto cut = MachHeader::read(write("near-end", nearEnd));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code, MachHeaderError::Code::EndOfFile);

  // 8-byte offsets far beyond anything a file can hold.
  std::string huge(64, '\0');
  putBig32(huge, 0, 0xCAFEBABF);
  putBig32(huge, 4, 1);
  // Both words together give the largest 64-bit offset. As a signed number it would be -1, and
  // adding to it would wrap round to a small one, so it must be rejected before either happens.
  putBig32(huge, 16, 0xFFFFFFFF);
  putBig32(huge, 20, 0xFFFFFFFF);
  auto huge64 = MachHeader::read(write("huge", huge));
  ASSERT_FALSE(huge64);
  EXPECT_EQ(huge64.error().code, MachHeaderError::Code::EndOfFile);

  std::string notMachO = universal;
  // A universal magic is not accepted where a slice should start, so a file that refers to itself
  // ends with an empty result and a log line instead of being followed again.
  putBig32(notMachO, 16, 0);  // points back at the universal header itself
  EXPECT_EQ(MachHeader::read(write("self", notMachO)), std::nullopt);
  EXPECT_TRUE(
      log->contains("Invalid Mach-O executable: fat_arch header offset points to a "
                    "mach_header with an invalid magic number."));

  // Covers no slices, one more than the limit and the largest 32-bit count. Such counts give an
  // empty result, not an error; the last is the 4294967295 in the message below.
  for (std::uint32_t count : {0u, MachHeader::kMaxSlices + 1, 0xFFFFFFFFu}) {
    std::string slices = universal;
    putBig32(slices, 4, count);
    EXPECT_EQ(MachHeader::read(write("count", slices)), std::nullopt) << count;
  }
  EXPECT_TRUE(
      log->contains("Invalid Mach-O executable: fat header declares 4294967295 "
                    "architectures."));
}
