/*
 * Checks how slices are picked from Mach-O files and how the signature, the property list and the
 * validity of a slice are read. Prebuilt binaries cover the ordinary cases; images assembled from
 * bytes cover malformed or unusual ones. The table tests build all their inputs first, then open
 * each file and compare both the result and the log. The log matters because `allSlices` and the
 * embedded readers answer a failure with a shorter list or with nothing, so the logged line is
 * what tells one cause from another.
 */
#include <gtest/gtest.h>

#include "base/security/macho/EmbeddedSignature.h"
#include "base/security/macho/MachOFatHeader.h"
#include "fileinventory/macho/MachOExecutable.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/CraftedMachO.h"
#include "testing/support/TestRoot.h"

namespace crafted = testing_support::crafted;
using zv::MachHeader;
using zv::MachOExecutable;

namespace {

// The build supplies this directory of prebuilt binaries as a macro.
const std::filesystem::path kFiles = ZV_MACHO_FILES_DIR;

const std::string kPlist =
    "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.example.crafted</string>"
    "</dict></plist>";

// Builds an image whose sections (made by `make` for a data offset) point at `data` after it.
template <typename Make>
std::string imageWith(Make make, const std::string& data) {
  // Two passes: the first, with offset 0, only measures header and commands; the second fills in
  // the measured size as the offset of `data`. `make` must therefore return commands of the same
  // size whatever offset it gets, or the sections would point beside the data.
  const auto size = crafted::image({.commands = make(0)}).size();
  return crafted::image({.commands = make(static_cast<std::uint32_t>(size))}) + data;
}

// GoogleTest makes a new fixture object for each test, so neither files nor captured lines carry
// over from one test to the next. Cases within one test do share both.
class MachOExecutableTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    testing_support::writeFile(dir_ / name, bytes);
    return dir_ / name;
  }
  testing_support::TempDir dir_;
  testing_support::LogCapture log_;
};

}  // namespace

TEST_F(MachOExecutableTest, SlicesOfRealAndCraftedFiles) {
  const std::string arm64 = testing_support::readFile(kFiles / "signed-arm64");
  // Two arm64 slices (subtypes 0 and 2): only the first listed is opened.
  std::string twoArm = crafted::fatHeader(
      {{0x0100000C, 0, 4096, arm64.size()}, {0x0100000C, 2, 4096 + 0x10000, arm64.size()}});
  // Pads the header up to the first slice's offset, 4096. The second resize pads to 4096 + 65536 =
  // 69632, so the binary may be at most 65536 bytes long; a longer one would be cut by that
  // resize.
  twoArm.resize(4096, '\0');
  twoArm += arm64;
  twoArm.resize(4096 + 0x10000, '\0');
  twoArm += arm64;
  const auto armOnly = dir_ / "arm-only";
  // Wraps a single thin binary in a fat file, so the search for x86_64 fails on a missing fat
  // record and not on a thin file's header. The tool has to be installed, or the test stops here.
  auto lipo = platform::runCommand(
      {"llvm-lipo-14", "-create", kFiles / "signed-arm64", "-output", armOnly});
  ASSERT_TRUE(lipo && lipo->exitedWith(0));

  // Takes the expected offsets from the fat header itself, so the universal binary can be rebuilt
  // with another layout. The order of its records still counts: index 0 must be x86_64 and index 1
  // arm64.
  const auto sliceOffset = [](const std::filesystem::path& file, std::size_t index) {
    auto reader = zv::FileReader::open(file);
    return zv::MachOFatHeader::read(**reader)->architectures.at(index).offset;
  };
  struct Case {
    const char* label;
    std::filesystem::path file;
    std::vector<std::pair<int, std::uint64_t>> slices;  // CPU type and offset, in order
    std::vector<std::string> lines;
  };
  // The x86_64 lines differ by cause: a thin file of another type, a fat file without the slice, a
  // file with a wrong magic, and one that cannot be opened. The script's magic is its first four
  // bytes "#!/b" (23 21 2f 62) read as a little-endian word, 622f2123. The crafted fat records
  // hold 0x0100000C, which is CPU type 12 with the 64-bit flag, and are expected to come back as
  // plain 12.
  const Case cases[] = {
      {"thin arm64",
       kFiles / "signed-arm64",
       {{12, 0}},
       {"The executable " + (kFiles / "signed-arm64").string() +
        " has no Mach-O header for x86_64; skipping"}},
      {"universal", kFiles / "signed-universal",
       {{7, sliceOffset(kFiles / "signed-universal", 0)}, {12, sliceOffset(kFiles / "signed-universal", 1)}}, {}},
      {"two arm64 slices", write("two-arm", twoArm), {{12, 4096}}, {}},
      {"no Intel slice",
       armOnly,
       {{12, 16384}},
       {"Unable to retrieve x86_64 Mach-O header for executable " + armOnly.string() +
        ": Couldn't find slice for architecture x86_64"}},
      {"a script",
       write("script", "#!/bin/sh\necho hello\n"),
       {},
       {"Unable to retrieve x86_64 Mach-O header for executable " + (dir_ / "script").string() +
            ": Invalid Mach-O magic: 622f2123",
        "Unable to retrieve arm64 Mach-O header for executable " + (dir_ / "script").string() +
            ": Invalid Mach-O magic: 622f2123"}},
      {"missing",
       dir_ / "missing",
       {},
       {"Could not read x86_64 image at path \"" + (dir_ / "missing").string() +
        "\" (error code 2); skipping"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.label);
    log_->clear();
    auto slices = MachOExecutable::allSlices(test.file);
    // Must stop the test on a mismatch, as the loop below uses one index for both lists.
    ASSERT_EQ(slices.size(), test.slices.size());
    for (std::size_t i = 0; i < slices.size(); ++i) {
      EXPECT_EQ(slices[i].image().header().cpuType(), MachHeader::CPUType(test.slices[i].first));
      EXPECT_EQ(slices[i].fatBinaryOffset(), test.slices[i].second);
    }
    // Only the listed lines are required; further lines in the log do not fail a case.
    for (const auto& line : test.lines) EXPECT_TRUE(log_->contains(line)) << line;
  }
  // `open` for a single type hands the cause back to its caller, where `allSlices` skips the
  // slice.
  auto wrong = MachOExecutable::open(kFiles / "signed-arm64", MachHeader::CPUType(7));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().description(), "Executable is not expected architecture x86_64");
}

TEST_F(MachOExecutableTest, EmbeddedSignature) {
  auto unsignedSlice = *MachOExecutable::open(kFiles / "unsigned-arm64", MachHeader::CPUType(12));
  EXPECT_EQ(unsignedSlice.embeddedSignature(), std::nullopt);

  auto adhoc = *MachOExecutable::open(kFiles / "signed-arm64", MachHeader::CPUType(12));
  // Any position other than the start would do; it lets the check below tell a restored position
  // from one left at 0 or inside the signature.
  ASSERT_TRUE(adhoc.image().seek(100));
  auto empty = adhoc.embeddedSignature();
  ASSERT_TRUE(empty);
  // Ad hoc signed means a present but empty value, unlike the unsigned slice above, which gives no
  // value at all.
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(*adhoc.image().offset(), 100u);  // the position is put back

  for (const char* name : {"cms-arm64", "cms-universal"}) {
    for (auto& slice : MachOExecutable::allSlices(kFiles / name)) {
      auto cms = slice.embeddedSignature();
      ASSERT_TRUE(cms && !cms->empty()) << name;
      // Reads the signature a second time through the general parser on the same image, so both
      // ways must agree on the bytes.
      auto signature = zv::EmbeddedSignature::read(slice.image());
      EXPECT_EQ(*cms, (*signature)->cmsSignature()) << name;
    }
  }

  // A wrapper whose content runs past the signature area: nothing, with the error line.
  const std::string area =
      crafted::superBlob(0xFADE0CC0, {{0x10000, crafted::blob(0xFADE0B01, "ab", 500)}});
  // The super blob's header takes 12 bytes and its one index entry 8, so the wrapper starts at 20
  // and its content at 28. The wrapper claims 500 bytes, 492 of them after its own 8-byte header,
  // but only the two bytes "ab" follow.
  const auto file = write("bad-wrapper", imageWith(
                                             [&](std::uint32_t at) {
                                               return std::vector{crafted::codeSignature(
                                                   at, static_cast<std::uint32_t>(area.size()))};
                                             },
                                             area));
  auto bad = *MachOExecutable::open(file, MachHeader::CPUType(12));
  EXPECT_EQ(bad.embeddedSignature(), std::nullopt);
  EXPECT_TRUE(log_->contains("Error loading code signature from arm64 slice of Mach-O executable " +
                             file.string() + ": Cannot satisfy read of 492 bytes at offset 28"));
  // A command too short for its two data words gives nothing as well.
  const auto shortFile =
      write("short-command", crafted::image({.commands = {{0x1D, crafted::word32(0)}}}));
  // The command carries one 4-byte word where data offset and data size need 8 bytes.
  auto shortCommand = *MachOExecutable::open(shortFile, MachHeader::CPUType(12));
  EXPECT_EQ(shortCommand.embeddedSignature(), std::nullopt);
}

TEST_F(MachOExecutableTest, EmbeddedPropertyList) {
  auto real = *MachOExecutable::open(kFiles / "signed-x86_64", MachHeader::CPUType(7));
  auto plist = real.embeddedPropertyList();
  ASSERT_TRUE(plist);
  EXPECT_EQ(*plist->at("CFBundleIdentifier").as<std::string>(), "com.velmora.test.hello");

  const auto section = [](std::uint32_t at, std::uint64_t size) {
    return crafted::Section{"__info_plist", "__TEXT", at, size};
  };
  struct Case {
    const char* label;
    std::string bytes;
    bool found;
    std::string line;
  };
  const std::string array = "<plist version=\"1.0\"><array><string>a</string></array></plist>";
  const Case cases[] = {
      {"only in a second __TEXT segment",
       imageWith(
           [&](std::uint32_t at) {
             // The first "__TEXT" segment has no matching section, so a search that stopped there
             // would miss the list.
             return std::vector{crafted::segment64("__TEXT", {{"__text", "__TEXT", at, 1}}),
                                crafted::segment64("__TEXT", {section(at, kPlist.size())})};
           },
           kPlist),
       true, ""},
      {"an array at the top",
       imageWith(
           [&](std::uint32_t at) {
             return std::vector{crafted::segment64("__TEXT", {section(at, array.size())})};
           },
           array),
       false, "property list not structured correctly"},
      {"no property list",
       imageWith(
           [&](std::uint32_t at) {
             return std::vector{crafted::segment64("__TEXT", {section(at, 5)})};
           },
           "hello"),
       false, "Error deserializing __info_plist data from Mach-O executable"},
      {"past the end of the file",
       imageWith(
           [&](std::uint32_t at) {
             // Claims 1000 bytes where the 107 of `kPlist` are all that is left in the file.
             return std::vector{crafted::segment64("__TEXT", {section(at, 1000)})};
           },
           kPlist),
       false, "Could not load data from __info_plist section of Mach-O executable"},
      {"larger than the cap",
       imageWith(
           [&](std::uint32_t at) {
             // A size of 2^40 bytes also runs past the end of the file, so getting the cap's
             // message shows that the size is checked before any read is tried.
             return std::vector{crafted::segment64("__TEXT", {section(at, 1ull << 40)})};
           },
           kPlist),
       false, "is larger than allowed"},
      {"in another segment",
       imageWith(
           [&](std::uint32_t at) {
             // The section name alone is not enough; the segment has to match too.
             return std::vector{
                 crafted::segment64("__DATA", {{"__info_plist", "__DATA", at, kPlist.size()}})};
           },
           kPlist),
       false, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.label);
    // Each case writes the same file name, so a line left from the case before could pass for this
    // one's.
    log_->clear();
    auto slice = MachOExecutable::open(write("plist", test.bytes), MachHeader::CPUType(12));
    ASSERT_TRUE(slice) << slice.error().description();
    auto found = slice->embeddedPropertyList();
    EXPECT_EQ(found.has_value(), test.found);
    if (test.found) {
      EXPECT_EQ(*found->at("CFBundleIdentifier").as<std::string>(), "com.example.crafted");
    }
    if (!test.line.empty()) {
      EXPECT_TRUE(log_->contains(test.line));
    } else if (!test.found) {
      // A list that is simply absent is an ordinary result and must leave the log empty.
      EXPECT_TRUE(log_->lines().empty());
    }
  }
}

TEST_F(MachOExecutableTest, SignatureValidity) {
  auto valid = *MachOExecutable::open(kFiles / "signed-arm64", MachHeader::CPUType(12));
  EXPECT_TRUE(valid.verifySignature());

  std::string bytes = testing_support::readFile(kFiles / "signed-arm64");
  // One flipped bit changes the hash of its code page but leaves the header readable, so `open`
  // still succeeds and only the validation fails.
  bytes[1000] ^= 0x01;  // inside the signed code pages
  const auto damaged = write("damaged", bytes);
  auto slice = *MachOExecutable::open(damaged, MachHeader::CPUType(12));
  EXPECT_FALSE(slice.verifySignature());
  EXPECT_TRUE(log_->contains("Could not validate signature of " + damaged.string() +
                             ": (-67061) The signature is invalid: the code or the signature has "
                             "been modified."));
  // An unsigned file counts as not valid; it is no separate outcome.
  auto unsignedSlice = *MachOExecutable::open(kFiles / "unsigned-arm64", MachHeader::CPUType(12));
  EXPECT_FALSE(unsignedSlice.verifySignature());
}
