/*
 * Checks the Mach-O reader in two ways. Prebuilt binaries are parsed and compared, command by
 * command, with what llvm-otool prints, and the CMS signature taken from one of them is handed to
 * openssl for a second opinion. Everything else is bytes built in memory by the crafted helpers,
 * written to a temporary file and read back through FileReader, or given straight to DataReader
 * and MachSuperBlob. The failing cases mostly compare an error's code or its full text, so the
 * offset at which reading stopped is part of what is tested.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <sstream>

#include "base/security/macho/DataReader.h"
#include "base/security/macho/EmbeddedSignature.h"
#include "base/security/macho/FileReader.h"
#include "base/security/macho/MachOFatHeader.h"
#include "base/security/macho/MachOImage.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/CraftedMachO.h"
#include "testing/support/Locations.h"
#include "testing/support/TestRoot.h"

namespace crafted = testing_support::crafted;
using zv::MachOError;
using Code = zv::MachOError::Code;

namespace {

const std::filesystem::path kFiles = ZV_MACHO_FILES_DIR;

// One load command as llvm-otool prints it.
struct OtoolCommand {
  // Stays as declared for fields otool did not print: a command that is no segment keeps an empty
  // segmentName, and one without data keeps both data values at 0.
  std::string name;
  std::uint64_t size = 0;
  std::string segmentName;
  std::vector<std::string> sectionNames;
  std::uint64_t dataOffset = 0, dataSize = 0;
};

// A slice of a universal file is printed from a thin copy that llvm-lipo extracts: otool's own
// slice option prints the first slice whatever it is asked for.
std::vector<OtoolCommand> otoolCommands(const std::filesystem::path& file,
                                        const std::string& arch) {
  // Lives until the function returns, because otool reads the thin copy from it further down.
  testing_support::TempDir folder;
  auto target = file;
  if (!arch.empty()) {
    target = folder / "thin";
    // Without a thin copy otool would print something other than the one slice the caller asked
    // for, so a failure here is recorded before otool runs.
    auto thin = platform::runCommand({"llvm-lipo-14", "-thin", arch, file, "-output", target});
    EXPECT_TRUE(thin && thin->exitedWith(0)) << file;
  }
  auto result = platform::runCommand({"llvm-otool-14", "-l", target});
  EXPECT_TRUE(result && result->exitedWith(0)) << file;
  std::vector<OtoolCommand> commands;
  // When otool could not be run the text is empty and so is the returned list. The caller then
  // fails on its count comparison instead of indexing into missing entries.
  std::istringstream lines(result ? result->standardOutput : "");
  std::string line;
  bool inSection = false;
  while (std::getline(lines, line)) {
    // Only the first two words of a line matter. A blank line leaves both strings empty and
    // matches no branch below.
    std::istringstream fields(line);
    std::string key, value;
    fields >> key >> value;
    if (key == "Load") {
      // A "Load command N" line opens a new entry, and all later lines fill that entry until the
      // next such line. This test must come first, since the branch after it drops everything
      // printed before the first command.
      commands.emplace_back();
      inSection = false;
    } else if (commands.empty()) {
      continue;
    } else if (key == "Section") {
      // Section lines carry a segname of their own. The flag keeps them from overwriting the name
      // the segment command itself gave, and it is cleared at the next load command.
      inSection = true;
    } else if (key == "cmd") {
      commands.back().name = value;
    } else if (key == "cmdsize") {
      commands.back().size = std::stoull(value);
    } else if (key == "segname" && !inSection) {
      commands.back().segmentName = value;
    } else if (key == "sectname") {
      commands.back().sectionNames.push_back(value);
    } else if (key == "dataoff") {
      commands.back().dataOffset = std::stoull(value);
    } else if (key == "datasize") {
      commands.back().dataSize = std::stoull(value);
    }
  }
  return commands;
}

// Maps otool's names to the command values in the file. LC_MAIN and LC_DYLD_INFO_ONLY have the top
// bit set, which is part of the number and must survive reading. A name absent from this table
// only skips the number comparison; count and size are still compared.
const std::map<std::string, std::uint32_t> kCommandNumbers = {{"LC_SEGMENT_64", 0x19},
                                                              {"LC_CODE_SIGNATURE", 0x1D},
                                                              {"LC_SYMTAB", 0x2},
                                                              {"LC_DYSYMTAB", 0xB},
                                                              {"LC_LOAD_DYLINKER", 0xE},
                                                              {"LC_UUID", 0x1B},
                                                              {"LC_BUILD_VERSION", 0x32},
                                                              {"LC_MAIN", 0x80000028},
                                                              {"LC_FUNCTION_STARTS", 0x26},
                                                              {"LC_DATA_IN_CODE", 0x29},
                                                              {"LC_SOURCE_VERSION", 0x2A},
                                                              {"LC_ID_DYLIB", 0xD},
                                                              {"LC_DYLD_INFO_ONLY", 0x80000022}};

// Each alternative of the variant must offer command(), or the visit does not compile.
std::uint32_t commandNumber(const zv::AnyLoadCommand& command) {
  return std::visit([](const auto& kind) { return kind.command(); }, command);
}
const zv::MachOBytes& commandData(const zv::AnyLoadCommand& command) {
  // The lambda spells out its reference return type. With a deduced type it would return a copy,
  // and the function would hand out a reference to a dead temporary. The result is valid only as
  // long as the command it came from.
  return std::visit([](const auto& kind) -> const zv::MachOBytes& { return kind.data(); }, command);
}

// Throws instead of asserting, because gtest's ASSERT macros need a function returning void. The
// exception ends the calling test with the reader's own description.
zv::MachOImage parse(const std::filesystem::path& file, std::uint64_t offset = 0) {
  auto reader = zv::FileReader::open(file);
  if (!reader) throw std::runtime_error(reader.error().description());
  auto image = zv::MachOImage::parse(*reader, offset);
  if (!image) throw std::runtime_error(file.string() + ": " + image.error().description());
  return std::move(*image);
}

void expectAgreesWithOtool(const zv::MachOImage& image, const std::filesystem::path& file,
                           const std::string& arch) {
  const auto expected = otoolCommands(file, arch);
  // Protects the indexing below, which walks both lists with one index. A failure returns from
  // this helper only, so the calling test goes on to its next file.
  ASSERT_EQ(image.loadCommands().size(), expected.size()) << file << " " << arch;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& command = image.loadCommands()[i];
    SCOPED_TRACE(file.filename().string() + " " + arch + " command " + std::to_string(i) + " " +
                 expected[i].name);
    // The stored data includes the 8-byte head of the command, so its length equals otool's
    // cmdsize.
    EXPECT_EQ(commandData(command).size(), expected[i].size);
    if (auto number = kCommandNumbers.find(expected[i].name); number != kCommandNumbers.end()) {
      EXPECT_EQ(commandNumber(command), number->second);
    }
    if (const auto* segment = std::get_if<zv::Segment64Command>(&command)) {
      EXPECT_EQ(segment->segmentName(), expected[i].segmentName);
      std::vector<std::string> names;
      for (const auto& section : segment->sections())
        names.push_back(zv::macho::nameText(section.sectname));
      // Compares the names as whole lists, so the order and number of sections must match as well.
      EXPECT_EQ(names, expected[i].sectionNames);
    }
    // Other commands can also have a dataoff and datasize in otool's output, but only the
    // signature's are compared.
    if (const auto* signature = std::get_if<zv::CodeSignatureCommand>(&command)) {
      EXPECT_EQ(*signature->dataOffset(), expected[i].dataOffset);
      EXPECT_EQ(*signature->dataSize(), expected[i].dataSize);
    }
  }
}

class MachOReaderTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    testing_support::writeFile(dir_ / name, bytes);
    return dir_ / name;
  }
  // Numbers the files crafted-1, crafted-2 and so on, so several readers opened in one test each
  // keep a file of their own. Setup failures throw, as in parse().
  std::shared_ptr<zv::FileReader> open(const std::string& bytes) {
    auto reader = zv::FileReader::open(write("crafted-" + std::to_string(++count_), bytes));
    if (!reader) throw std::runtime_error(reader.error().description());
    return *reader;
  }
  testing_support::TempDir dir_;
  // Starts again at 0 for each test, since gtest builds a new fixture, and with it a new folder,
  // every time.
  int count_ = 0;
};

}  // namespace

// Thin files are parsed at offset 0, universal ones at each offset their fat header names. Both
// then go through the same comparison with otool.
TEST_F(MachOReaderTest, RealFilesAgreeWithOtool) {
  for (const char* name : {"hello-x86_64.o", "hello-arm64.o", "hello-x86_64", "hello-arm64",
                           "libhello-x86_64.dylib", "libhello-arm64.dylib", "signed-x86_64",
                           "signed-arm64", "unsigned-arm64", "cms-x86_64", "cms-arm64"}) {
    const auto image = parse(kFiles / name);
    EXPECT_FALSE(image.isByteSwapped()) << name;
    EXPECT_EQ(image.baseOffset(), 0u);
    EXPECT_EQ(image.imageHeader().raw.magic, 0xFEEDFACFu) << name;
    expectAgreesWithOtool(image, kFiles / name, "");
  }
  // The objects are far below 4096 bytes and are Mach-O all the same.
  struct stat info {};
  ASSERT_EQ(::stat((kFiles / "hello-arm64.o").c_str(), &info), 0);
  EXPECT_LT(info.st_size, 4096);
  // The header type drops the top byte of the raw value: 0x0100000C becomes 12 here, while the raw
  // field on the next line keeps the full number.
  EXPECT_EQ(parse(kFiles / "hello-arm64").header().cpuType(), zv::MachHeader::CPUType(12));
  EXPECT_EQ(parse(kFiles / "hello-arm64").imageHeader().raw.cputype, 0x0100000C);
  EXPECT_EQ(parse(kFiles / "hello-x86_64").header().cpuType(), zv::MachHeader::CPUType(7));

  for (const char* name : {"hello-universal", "signed-universal", "cms-universal"}) {
    auto reader = zv::FileReader::open(kFiles / name);
    ASSERT_TRUE(reader);
    auto fat = zv::MachOFatHeader::read(**reader);
    ASSERT_TRUE(fat) << fat.error().description();
    EXPECT_TRUE(fat->isByteSwapped);  // stored big-endian, read little-endian
    EXPECT_FALSE(fat->is64Bit);
    // Asserted rather than expected, because the lines below index both records directly.
    ASSERT_EQ(fat->architectures.size(), 2u);
    EXPECT_EQ(fat->architectures[0].cpuType, zv::MachHeader::CPUType(7));
    EXPECT_EQ(fat->architectures[0].rawCpuType, 0x01000007);
    EXPECT_EQ(fat->architectures[1].cpuType, zv::MachHeader::CPUType(12));
    // Must stand in the order of the fat records just checked, since the loop uses one index for
    // the record's offset and for the name given to llvm-lipo.
    const char* arches[] = {"x86_64", "arm64"};
    for (std::size_t i = 0; i < 2; ++i) {
      auto image = zv::MachOImage::parse(*reader, fat->architectures[i].offset);
      ASSERT_TRUE(image) << image.error().description();
      // The image remembers where its slice starts; its own positions are counted from there.
      EXPECT_EQ(image->baseOffset(), fat->architectures[i].offset);
      expectAgreesWithOtool(*image, kFiles / name, arches[i]);
    }
  }
}

TEST_F(MachOReaderTest, CpuTypesKeepTheirLowBitsAndDescribeThemselves) {
  using CPUType = zv::MachHeader::CPUType;
  // Each row is a raw value, then what remains without its top byte, then the text. The number in
  // a generic description is hexadecimal, so 18 prints as "CPUType(12)", while the real 12 prints
  // as "arm64". 0xFF000000 has nothing below the top byte and gives 0.
  const std::pair<std::int32_t, std::pair<std::int32_t, const char*>> cases[] = {
      {0x0100000C, {12, "arm64"}},
      {0x01000007, {7, "x86_64"}},
      {7, {7, "x86_64"}},
      {18, {18, "CPUType(12)"}},
      {0x01000012, {18, "CPUType(12)"}},
      {static_cast<std::int32_t>(0xFF000000), {0, "CPUType(0)"}},
  };
  for (const auto& [raw, expected] : cases) {
    EXPECT_EQ(CPUType(raw).rawValue, expected.first) << raw;
    EXPECT_EQ(CPUType(raw).description(), expected.second) << raw;
  }
}

TEST_F(MachOReaderTest, FatHeaders) {
  struct Case {
    const char* label;
    std::string bytes;
    // When set, the three fields below are not looked at.
    std::optional<MachOError> error;  // or the header's facts below
    bool swapped = false, wide = false;
    std::size_t architectures = 0;
  };
  std::string bigEndian =
      crafted::fatHeader({{0x01000007, 3, 4096, 100}, {0x0100000C, 0, 8192, 100}});
  // The two flags after the records choose the 64-bit record layout and big-endian order. Left
  // out, they give 32-bit records in big-endian order, as in the string above.
  std::string littleEndian = crafted::fatHeader({{0x01000007, 3, 4096, 100}}, false, false);
  // The offset 1 << 33 does not fit in 32 bits; cut to a 32-bit field it would read as 0.
  std::string wide = crafted::fatHeader({{0x0100000C, 0, 1ull << 33, 5}}, true, true);
  // The failing offsets follow from an 8-byte header and 20-byte records. With one record present
  // and a huge count, the second record would start at 8 + 20 = 28. Cut to 20 bytes, the file
  // holds only 12 bytes of the first record, so reading stops at 8. The script starts with the
  // bytes 23 21 2F 62, which read as a little-endian word give 0x622F2123.
  const Case cases[] = {
      {"big-endian", bigEndian, std::nullopt, true, false, 2},
      {"little-endian, unswapped", littleEndian, std::nullopt, false, false, 1},
      {"64-bit records", wide, std::nullopt, true, true, 1},
      {"shorter than its header", "\xCA\xFE\xBA", MachOError::tooFewBytesForType("fat_header", 0)},
      {"no fat file", "#!/bin/sh\necho hi\n",
       MachOError::withMagic(Code::invalidFatHeader, 0x622F2123)},
      // A count the bytes cannot hold fails where reading the records would have stopped,
      // without making room for them first.
      {"count past the bytes", crafted::fatHeader({{7, 3, 0, 0}}, false, true, 0xFFFFFFFF),
       MachOError::tooFewBytesForType("fat_arch", 28)},
      {"records cut short", crafted::fatHeader({{7, 3, 0, 0}}).substr(0, 20),
       MachOError::tooFewBytesForType("fat_arch", 8)},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.label);
    auto reader = open(test.bytes);
    auto header = zv::MachOFatHeader::read(*reader);
    if (test.error) {
      ASSERT_FALSE(header);
      EXPECT_EQ(header.error().code, test.error->code);
      // The text carries the type name and the offset, which the code alone would not tell apart.
      EXPECT_EQ(header.error().description(), test.error->description());
      continue;
    }
    ASSERT_TRUE(header) << header.error().description();
    EXPECT_EQ(header->isByteSwapped, test.swapped);
    EXPECT_EQ(header->is64Bit, test.wide);
    EXPECT_EQ(header->architectures.size(), test.architectures);
  }
  auto wideReader = open(wide);
  EXPECT_EQ(zv::MachOFatHeader::read(*wideReader)->architectures[0].offset, 1ull << 33);
  auto bigReader = open(bigEndian);
  const auto big = *zv::MachOFatHeader::read(*bigReader);
  EXPECT_EQ(big.architectures[0].cpuSubtype, zv::MachHeader::CPUSubtype(3));
  EXPECT_EQ(big.architectures[1].offset, 8192u);
  EXPECT_EQ(big.architectures[1].size, 100u);
  // The alignment is stored as a power of two: 12 means 4096.
  EXPECT_EQ(big.architectures[1].align, 12u);

  // Taking only what fits reads the records the file holds.
  auto fitReader = open(crafted::fatHeader({{7, 3, 0, 0}, {12, 0, 0, 0}}, false, true, 1000));
  auto fits = zv::MachOFatHeader::read(*fitReader, zv::MachOFatHeader::Count::whatFits);
  ASSERT_TRUE(fits);
  // The header declares 1000 records, but only 40 bytes follow it, which is 2 records of 20 bytes.
  // Read as declared, the same kind of file fails, as the table above shows.
  EXPECT_EQ(fits->architectures.size(), 2u);
}

// Covers how the load command area is walked: which sizes are accepted, where the walk must stop,
// and what a command keeps when its contents are cut short.
TEST_F(MachOReaderTest, ImagesAndTheirLoadCommands) {
  using crafted::Command;
  // Has to exist before the images are parsed, because the section warning checked further down is
  // logged during parsing.
  testing_support::LogCapture log;
  const auto text =
      crafted::segment64("__TEXT", {{"__text", "__TEXT", 0, 4}, {"__info_plist", "__TEXT", 0, 4}});
  // Fills the 16-byte name field completely, so no terminating zero is left and the reader must
  // stop at the field's end.
  const std::string longName(16, 'N');
  struct Case {
    const char* label;
    crafted::Image image;
    std::optional<Code> error;
    std::size_t commands = 0;
  };
  // A command begins with an 8-byte head, so sizes 4 and 7 cannot be valid, while 0 is accepted as
  // a special case. The command past the declared area takes 8 + 8 = 16 bytes where only 8 are
  // allowed. The short segment has 8 + 40 = 48 bytes, less than the 72 of a segment_command_64.
  // The cap is tested at one byte above the limit and must give its own error, not the one for
  // missing bytes.
  const Case cases[] = {
      {"two segments and an unknown command",
       {.commands = {text, crafted::segment64(longName), {0x1B, std::string(16, 'u')}}},
       std::nullopt,
       3},
      {"a 32-bit image",
       {.cpuType = 7,
        .commands = {crafted::segment32("__PAGEZERO", 0, 4096, 0, 0)},
        .is64Bit = false},
       std::nullopt,
       1},
      {"a command of size 0 is empty",
       {.commands = {{0x1B, "", 0}, {0x1B, "", 0}}},
       std::nullopt,
       2},
      {"a command of size 4", {.commands = {{0x1B, "", 4}}}, Code::invalidLoadCommand},
      {"a command of size 7", {.commands = {{0x1B, "", 7}}}, Code::invalidLoadCommand},
      {"a command past the commands' size",
       {.commands = {{0x1B, std::string(8, 'x')}}, .sizeOfCommands = 8},
       Code::invalidLoadCommand},
      {"more commands than the bytes hold",
       {.commands = {text}, .numberOfCommands = 0xFFFFFFFF, .sizeOfCommands = 0xFFFF},
       Code::tooFewBytesForType},
      {"a commands' area over the cap",
       {.commands = {text}, .sizeOfCommands = zv::MachOImage::kMaxSizeOfCommands + 1},
       Code::tooLarge},
      {"a segment shorter than its record",
       {.commands = {{0x19, std::string(40, '\0')}}},
       Code::tooFewBytesForType},
      {"no load commands", {.commands = {}}, std::nullopt, 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.label);
    auto image = zv::MachOImage::parse(open(crafted::image(test.image)), 0);
    if (test.error) {
      ASSERT_FALSE(image);
      EXPECT_EQ(image.error().code, *test.error) << image.error().description();
      continue;
    }
    ASSERT_TRUE(image) << image.error().description();
    EXPECT_EQ(image->loadCommands().size(), test.commands);
  }

  auto image = *zv::MachOImage::parse(
      open(crafted::image({.commands = {text, crafted::segment64(longName)}})), 0);
  // A reference into the image, so the image must outlive it. std::get throws if the command was
  // read as another kind, which also fails the test.
  const auto& segment = std::get<zv::Segment64Command>(image.loadCommands()[0]);
  EXPECT_EQ(segment.segmentName(), "__TEXT");
  // An absent section is reported as a null pointer, so callers must test the result before using
  // it.
  ASSERT_NE(segment.section("__info_plist"), nullptr);
  EXPECT_EQ(segment.section("__missing"), nullptr);
  EXPECT_EQ(std::get<zv::Segment64Command>(image.loadCommands()[1]).segmentName(), longName);

  // Size 0: no bytes, and the next command starts right after the 8-byte head.
  auto zero = *zv::MachOImage::parse(
      open(crafted::image(
          {.commands = {{0x1B, "", 0}, {0x1D, crafted::word32(1) + crafted::word32(2)}}})),
      0);
  EXPECT_TRUE(commandData(zero.loadCommands()[0]).empty());
  // The second command holds the words 1 and 2 as its data offset and size. Reading 2 shows that
  // the walk moved on by exactly 8 bytes; any other step would misread these words.
  EXPECT_EQ(*std::get<zv::CodeSignatureCommand>(zero.loadCommands()[1]).dataSize(), 2u);

  // A segment declaring more sections than it holds keeps those that fit and says so once.
  auto many = *zv::MachOImage::parse(
      open(crafted::image(
          {.commands = {crafted::segment64("__DATA", {{"__one", "__DATA"}}, 0, 0, 1000)}})),
      0);
  // The 72-byte segment record and one 80-byte section end at 152, the offset named in the
  // message. Reading stops there, so there is one line in the log and not one for each of the 999
  // missing sections.
  EXPECT_EQ(std::get<zv::Segment64Command>(many.loadCommands()[0]).sections().size(), 1u);
  EXPECT_EQ(log->count("Couldn't read section 1 in Segment64Command: Cannot satisfy read of type "
                       "section_64 at offset 152"),
            1u);

  // A big-endian image is read swapped: its header in host order, its commands numbered.
  auto swapped = *zv::MachOImage::parse(
      open(crafted::image(
          {.cpuType = 18, .commands = {{0x1B, std::string(8, 'x')}}, .bigEndian = true})),
      0);
  EXPECT_TRUE(swapped.isByteSwapped());
  EXPECT_EQ(swapped.imageHeader().raw.magic, 0xFEEDFACFu);
  EXPECT_EQ(swapped.header().magic(), 0xFEEDFACFu);  // the first four bytes, big-endian
  EXPECT_EQ(swapped.header().cpuType(), zv::MachHeader::CPUType(18));
  // Unswapped, this command number would read as 0x1B000000.
  EXPECT_EQ(commandNumber(swapped.loadCommands()[0]), 0x1Bu);

  // Too short for its header, and no Mach-O at all.
  auto cut = zv::MachOImage::parse(open(crafted::image({.commands = {}}).substr(0, 30)), 0);
  // The header takes 32 bytes and 30 are left, so the magic can be read but the whole record
  // cannot.
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().description(), "Cannot satisfy read of type mach_header_64 at offset 0");
  auto script = zv::MachOImage::parse(open("#!/bin/sh\n"), 0);
  ASSERT_FALSE(script);
  EXPECT_EQ(script.error().description(), "Invalid Mach-O magic: 622f2123");
}

// Pins the shared rules of the readers: the last argument of readBytes says whether a short read
// is an error, and the position after a call is defined for failures too.
TEST_F(MachOReaderTest, ReadersStayInsideTheirBytes) {
  auto reader = open(std::string(100, 'a'));
  // A count far beyond the file gives what the file holds, allocating no more.
  auto most = reader->readBytes(90, INT64_MAX, false);
  ASSERT_TRUE(most);
  // Reading starts at 90 of 100 bytes, so 10 are left.
  EXPECT_EQ(most->size(), 10u);
  // One byte more than is left. With the last argument true this fails rather than returning the
  // 10 bytes.
  auto whole = reader->readBytes(90, 11, true);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().description(), "Cannot satisfy read of 11 bytes at offset 90");
  // A count of 0 reads nothing and leaves the position alone.
  ASSERT_TRUE(reader->seek(42));
  // No offset means reading from the current position.
  EXPECT_TRUE(reader->readBytes(std::nullopt, 0, true)->empty());
  EXPECT_EQ(*reader->offset(), 42u);
  // A negative count is treated like 0. The position stays at 42 even though the call names offset
  // 7.
  EXPECT_TRUE(reader->readBytes(7, -5, true)->empty());
  EXPECT_EQ(*reader->offset(), 42u);

  const std::vector<std::uint8_t> bytes{1, 2, 3, 4, 5, 6};
  zv::DataReader data(bytes);
  auto word = data.read<zv::macho::Word32>(4);
  // Only 2 of the 4 bytes needed are left at offset 4.
  ASSERT_FALSE(word);
  EXPECT_EQ(word.error().description(), "Cannot satisfy read of type UInt32 at offset 4");
  EXPECT_EQ(*data.offset(), 4u);  // where it was asked to read, not after
  auto full = data.readBytes(2, 5, true);
  ASSERT_FALSE(full);
  // A failed read still moves the position to the requested offset, here 2. Code that tries again
  // without an offset continues from there.
  EXPECT_EQ(*data.offset(), 2u);
  // Offset 2 plus 4 bytes ends exactly at the end of the data, the largest read that still
  // succeeds from there.
  EXPECT_EQ(*data.readBytes(2, 4, true), (std::vector<std::uint8_t>{3, 4, 5, 6}));
  EXPECT_EQ(*data.offset(), 6u);
  // Takes the bytes 2, 3, 4, 5 in little-endian order, from an offset that is not a multiple of 4.
  EXPECT_EQ(data.read<zv::macho::Word32>(1)->value, 0x05040302u);

  // Image positions are relative to the image; one that would pass the 64-bit range fails.
  const std::string slice = crafted::image({.commands = {}});
  // The padding puts the image at 4096, so an image position and a file position can never be
  // mistaken for each other below.
  std::string file = std::string(4096, '\0') + slice;
  auto image = *zv::MachOImage::parse(open(file), 4096);
  ASSERT_TRUE(image.seek(8));
  EXPECT_EQ(*image.offset(), 8u);
  // Image position 8 is file position 4096 + 8 = 4104. The image moves the position of the file
  // reader it holds, so the two are not independent.
  EXPECT_EQ(*image.fileReader()->offset(), 4104u);
  auto far = image.readBytes(UINT64_MAX - 10, 4, false);
  ASSERT_FALSE(far);
  // Adding the base of 4096 would wrap around to a small, valid file position. The call permits a
  // short read, and must fail all the same.
  EXPECT_EQ(far.error().code, Code::offsetOutOfRange);

  // A FIFO where a file is expected is refused at once.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto fifo = zv::FileReader::open(dir_ / "fifo");
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so a blocking
  // open would hang the test.
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().isFileError());
  auto missing = zv::FileReader::open(dir_ / "missing");
  ASSERT_FALSE(missing);
  // The error keeps the errno value, so a caller can tell a missing file from other failures.
  EXPECT_EQ(missing.error().error, ENOENT);
}

TEST_F(MachOReaderTest, CodeSignatureBlobs) {
  using crafted::blob;
  const std::string cms = "pretend-cms-bytes";
  struct Case {
    const char* label;
    std::string area;
    // An empty string is a successful read without CMS bytes, which differs from no value at all.
    std::optional<std::string> signature;  // nothing: the read fails
  };
  const std::string wrapper = blob(0xFADE0B01, cms);
  // A blob starts with an 8-byte head of magic and length, and the CMS bytes are what follows it.
  // A wrapper with length 8, or with the impossible length 3, therefore yields nothing, while a
  // length of 100 over 2 bytes of content is an error. In the last case the 20 bytes are three
  // header words and one index entry that points to 999; reading fails although the entry's type
  // is 0 and not 0x10000.
  const Case cases[] = {
      {"wrapper second",
       crafted::superBlob(0xFADE0CC0, {{0, blob(0xFADE0C02, "cd")}, {0x10000, wrapper}}), cms},
      {"no wrapper (ad hoc)", crafted::superBlob(0xFADE0CC0, {{0, blob(0xFADE0C02, "cd")}}), ""},
      {"wrapper of exactly 8 bytes",
       crafted::superBlob(0xFADE0CC0, {{0x10000, blob(0xFADE0B01, "")}}), ""},
      {"wrapper shorter than its head",
       crafted::superBlob(0xFADE0CC0, {{0x10000, blob(0xFADE0B01, "", 3)}}), ""},
      {"wrapper past the bytes",
       crafted::superBlob(0xFADE0CC0, {{0x10000, blob(0xFADE0B01, "ab", 100)}}), std::nullopt},
      {"index past the bytes",
       crafted::word32(0xFADE0CC0, true) + crafted::word32(20, true) + crafted::word32(1, true) +
           crafted::word32(0, true) + crafted::word32(999, true),
       std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.label);
    auto superBlob = zv::MachSuperBlob::parse(zv::MachOBytes(test.area.begin(), test.area.end()));
    // Parsing succeeds in every case, even with a bad length or index. Those errors appear only
    // when cmsSignature() is asked for.
    ASSERT_TRUE(superBlob) << superBlob.error().description();
    auto signature = superBlob->cmsSignature();
    if (!test.signature) {
      EXPECT_FALSE(signature);
      continue;
    }
    ASSERT_TRUE(signature) << signature.error().description();
    EXPECT_EQ(std::string(signature->begin(), signature->end()), *test.signature);
  }

  // A count the bytes cannot hold fails on the first word past them.
  const std::string huge = crafted::word32(0xFADE0CC0, true) + crafted::word32(0, true) +
                           crafted::word32(0xFFFFFFFF, true) + crafted::word32(0, true);
  // The four words make 16 bytes. The first entry's type is read at 12 and its offset would be at
  // 16, so the walk ends there, whatever the count says. The declared length of 0 does not stop it
  // earlier.
  auto counted = zv::MachSuperBlob::parse(zv::MachOBytes(huge.begin(), huge.end()));
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().description(), "Cannot satisfy read of type UInt32 at offset 16");
}

TEST_F(MachOReaderTest, EmbeddedSignaturesOfRealFiles) {
  auto adhoc = parse(kFiles / "signed-arm64");
  auto signature = zv::EmbeddedSignature::read(adhoc);
  ASSERT_TRUE(signature) << signature.error().description();
  // The outer result says whether reading worked, the inner one whether there is a signature at
  // all. Both must be tested before use.
  ASSERT_TRUE(*signature);
  const auto& directory = (*signature)->codeDirectories().at(0);
  EXPECT_TRUE(directory.flags() & zv::CodeDirectory::kFlagAdhoc);
  EXPECT_EQ(directory.hashType(), 2);  // SHA-256
  EXPECT_TRUE((*signature)->cmsSignature().empty());
  // The hashes cover the file up to the place where the signature data begins, so the two numbers
  // must be equal.
  EXPECT_EQ(directory.codeLimit(), *adhoc.first<zv::CodeSignatureCommand>()->dataOffset());

  auto unsignedImage = parse(kFiles / "unsigned-arm64");
  auto none = zv::EmbeddedSignature::read(unsignedImage);
  // An unsigned image is no error: the read succeeds and holds nothing.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto signedImage = parse(kFiles / "cms-arm64");
  auto cms = zv::EmbeddedSignature::read(signedImage);
  ASSERT_TRUE(cms && *cms) << (cms ? "" : cms.error().description());
  const auto& primary = (*cms)->codeDirectories().at(0);
  EXPECT_EQ(primary.identifier(), "com.velmora.test.hello");
  EXPECT_EQ(primary.teamIdentifier(), "VELMORATST");
  EXPECT_EQ(primary.specialSlotCount(), 5u);
  EXPECT_NE((*cms)->entitlements().value_or("").find("com.velmora.test.entitlement"),
            std::string::npos);
  // Stops here when there are no CMS bytes, so that openssl is not run on an empty file.
  ASSERT_FALSE((*cms)->cmsSignature().empty());

  // What the reader hands out is the CMS over the primary directory: openssl agrees.
  testing_support::writeFile(dir_ / "cd.bin",
                             std::string(primary.bytes().begin(), primary.bytes().end()));
  testing_support::writeFile(
      dir_ / "cms.der", std::string((*cms)->cmsSignature().begin(), (*cms)->cmsSignature().end()));
  // The CMS is detached, so the signed bytes are passed with -content. Without -binary openssl
  // would treat them as text and convert line endings, and the digest would no longer match.
  auto verified = platform::runCommand({"openssl", "cms", "-verify", "-binary", "-inform", "DER",
                                        "-in", dir_ / "cms.der", "-content", dir_ / "cd.bin",
                                        "-CAfile", kFiles / "codesigning/root.pem", "-purpose",
                                        "any", "-out", "/dev/null"});
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->exitedWith(0)) << verified->standardError;
}

// Inputs that once crashed a fuzz target stay here as fixtures: every reader path takes them.
TEST_F(MachOReaderTest, FuzzCrashesStayMended) {
  const auto folder = testing_support::sourceDirectory() / "base/security/macho/tests/fuzz/crashes";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    // A placeholder for an otherwise empty folder, not an input. With no other entries the test
    // passes without reading anything.
    if (entry.path().filename() == ".keep") continue;
    SCOPED_TRACE(entry.path().filename().string());
    auto reader = zv::FileReader::open(entry.path());
    ASSERT_TRUE(reader);
    // The two modes accept different inputs: a header with an excessive count fails as declared,
    // but gives images to parse when only what fits is taken.
    for (auto count :
         {zv::MachOFatHeader::Count::asDeclared, zv::MachOFatHeader::Count::whatFits}) {
      if (auto fat = zv::MachOFatHeader::read(**reader, count)) {
        for (const auto& architecture : fat->architectures) {
          // Results are thrown away, since errors are a fine answer to broken input. Only a crash
          // or an escaping exception fails the test.
          if (auto image = zv::MachOImage::parse(*reader, architecture.offset))
            (void)zv::EmbeddedSignature::read(*image);
        }
      }
    }
    // An input that is no universal file never enters the loop above, so it is also read as a
    // plain image from offset 0.
    if (auto image = zv::MachOImage::parse(*reader, 0)) (void)zv::EmbeddedSignature::read(*image);
  }
}
