#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/plist/PropertyList.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/TempDir.h"

using namespace platform;
using namespace std::chrono;

TEST(PropertyListTest, RoundTripsEveryKindInBothForms) {
  PlistValue::Dictionary entries{
      {"text", "hello"},
      {"count", std::int64_t{-5}},
      {"ratio", 0.5},
      {"flag", true},
      {"when", PlistValue::Date(sys_days(2024y / 2 / 29) + 12h)},
      {"blob", PlistValue::Data{0, 1, 255}},
      {"list", PlistValue::Array{"a", std::int64_t{2}}},
  };
  const PlistValue original(entries);
  for (auto format : {PlistFormat::Xml, PlistFormat::Binary}) {
    auto parsed = parsePropertyList(serializePropertyList(original, format));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, original);
  }
}

TEST(PropertyListTest, ReadsDatesWrittenByTheCommandLineToolInUnixTime) {
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "in.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>d</key><date>2001-01-01T00:01:00Z</date></dict></plist>)");
  // The binary form made by the independent converter must read the same way.
  auto converted = runCommand({"plistutil", "-i", (dir / "in.plist").string(), "-o",
                               (dir / "out.plist").string(), "-f", "bin"});
  ASSERT_TRUE(converted && converted->exitedWith(0));
  auto value = readPropertyListFile(dir / "out.plist");
  ASSERT_TRUE(value.has_value()) << value.error();
  const auto* date = value->find("d")->as<PlistValue::Date>();
  ASSERT_NE(date, nullptr);
  EXPECT_EQ(system_clock::to_time_t(*date), 978307260);
}

TEST(PropertyListTest, RejectsGarbageLinksAndOversizedFiles) {
  testing_support::TempDir dir;
  EXPECT_FALSE(parsePropertyList("not a plist at all").has_value());
  EXPECT_FALSE(parsePropertyList("").has_value());
  testing_support::writeFile(dir / "real.plist",
                             serializePropertyList(PlistValue("x"), PlistFormat::Xml));
  std::filesystem::create_symlink(dir / "real.plist", dir / "link.plist");
  EXPECT_TRUE(readPropertyListFile(dir / "real.plist").has_value());
  EXPECT_FALSE(readPropertyListFile(dir / "link.plist").has_value());
  EXPECT_FALSE(readPropertyListFile(dir / "real.plist", 10).has_value());
  EXPECT_FALSE(readPropertyListFile(dir / "missing.plist").has_value());
}

namespace {

void appendBigEndian(std::string& bytes, std::uint64_t value, int width) {
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8)
    bytes += static_cast<char>((value >> shift) & 0xff);
}

// A binary property list of `levels` arrays, each holding the next and the innermost empty, or
// one array holding itself. Written by hand: the library's writer descends one call per level.
std::string nestedBinaryList(std::size_t levels, bool holdsItself = false) {
  std::string bytes = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (std::size_t i = 0; i < levels; ++i) {
    offsets.push_back(bytes.size());
    if (i + 1 < levels || holdsItself) {
      bytes += '\xA1';
      appendBigEndian(bytes, holdsItself ? i : i + 1, 4);
    } else {
      bytes += '\xA0';
    }
  }
  const auto table = bytes.size();
  for (const auto offset : offsets) appendBigEndian(bytes, offset, 4);
  bytes.append(6, '\0');
  bytes += '\x04';  // offset width
  bytes += '\x04';  // reference width
  appendBigEndian(bytes, levels, 8);
  appendBigEndian(bytes, 0, 8);
  appendBigEndian(bytes, table, 8);
  return bytes;
}

std::string nestedXmlList(std::size_t levels) {
  std::string bytes = R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0">)";
  for (std::size_t i = 0; i < levels; ++i) bytes += i % 2 ? "<array>" : "<dict><key>k</key>";
  bytes += "<string>leaf</string>";
  for (std::size_t i = levels; i-- > 0;) bytes += i % 2 ? "</array>" : "</dict>";
  return bytes + "</plist>";
}

// A binary property list of one dictionary entry, its key and value given as encoded objects.
std::string binaryDictionary(const std::string& key, const std::string& value) {
  std::string bytes = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const auto& object : {std::string("\xD1\x01\x02"), key, value}) {
    offsets.push_back(bytes.size());
    bytes += object;
  }
  const auto table = bytes.size();
  for (const auto offset : offsets) appendBigEndian(bytes, offset, 4);
  bytes.append(6, '\0');
  bytes += '\x04';  // offset width
  bytes += '\x01';  // reference width
  appendBigEndian(bytes, offsets.size(), 8);
  appendBigEndian(bytes, 0, 8);
  appendBigEndian(bytes, table, 8);
  return bytes;
}

std::string asciiObject(std::string_view text) {
  return static_cast<char>(0x50 | text.size()) + std::string(text);
}

std::string utf16Object(std::u16string_view text) {
  std::string bytes(1, static_cast<char>(0x60 | text.size()));
  for (const auto unit : text) appendBigEndian(bytes, unit, 2);
  return bytes;
}

std::string xmlArrayOf(std::string_view element) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><array>)" +
         std::string(element) + "</array></plist>";
}

}  // namespace

// The library aborts the process when it hands out the text of a string holding U+0000 (a
// UTF-16 string in the binary form, key or value; any string in the XML form), cuts an ASCII
// string of the binary form short at a NUL, and takes bytes that are not UTF-8 text (past ASCII
// in an ASCII string, or ill-formed in the XML form) that its binary writer then cannot write
// again: such lists are refused, and other strings still read.
TEST(PropertyListTest, RefusesStringsTheLibraryCannotHandOutAsText) {
  using namespace std::string_literals;
  const std::string notText = "a property list string that is not text";
  const std::string nul = "a property list string holding a NUL character";
  const struct {
    std::string name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"binary UTF-16 key", binaryDictionary(utf16Object(u"\u00e9\0b"s), asciiObject("v")),
       notText},
      {"binary UTF-16 value", binaryDictionary(asciiObject("k"), utf16Object(u"\u00e9\0y"s)),
       notText},
      {"binary ASCII key", binaryDictionary(asciiObject("k\0x"s), asciiObject("v")), notText},
      {"binary ASCII value past ASCII",
       binaryDictionary(asciiObject("k"), asciiObject("\xe4"
                                                      "23")),
       notText},
      {"XML key not UTF-8", xmlArrayOf("<dict><key>k\xff</key><string>v</string></dict>"), notText},
      {"XML string not UTF-8", xmlArrayOf("<string>\xc3</string>"), notText},
      {"XML string", xmlArrayOf("<string>x\0y</string>"s), nul},
      {"XML UTF-8 string", xmlArrayOf("<string>\xc3\xa9x\0y</string>"s), nul},
  };
  for (const auto& c : cases) {
    const auto read = parsePropertyList(c.bytes);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name;
  }

  const auto utf16 = parsePropertyList(binaryDictionary(asciiObject("k"), utf16Object(u"\u00e9y")));
  ASSERT_TRUE(utf16) << utf16.error();
  ASSERT_NE(utf16->find("k"), nullptr);
  EXPECT_EQ(*utf16->find("k"), PlistValue("\xc3\xa9y"));
}

// Reading and freeing a list descends one call per level; lists nested deeper than any the agent
// reads (an Info.plist or entitlements in a user's program) are refused before they exhaust the
// stack, in either form.
TEST(PropertyListTest, RefusesListsNestedDeeperThanTheReaderGoes) {
  const struct {
    std::string name;
    std::string bytes;
    bool read;
  } cases[] = {
      {"XML at the limit", nestedXmlList(128), true},
      {"XML one deeper", nestedXmlList(129), false},
      {"XML deeper than the stack", nestedXmlList(200000), false},
      {"binary at the limit", nestedBinaryList(128), true},
      {"binary one deeper", nestedBinaryList(129), false},
      {"binary deeper than the stack", nestedBinaryList(200000), false},
      {"binary holding itself", nestedBinaryList(1, true), false},
  };
  for (const auto& c : cases) {
    const auto read = parsePropertyList(c.bytes);
    EXPECT_EQ(read.has_value(), c.read) << c.name << (read ? "" : ": " + read.error());
    if (!c.read && !read) {
      EXPECT_EQ(read.error(), "a property list nested deeper than 128 levels") << c.name;
    }
  }
  // What the writer makes of a list at the limit reads again.
  auto deepest = parsePropertyList(nestedXmlList(128));
  ASSERT_TRUE(deepest);
  for (auto format : {PlistFormat::Xml, PlistFormat::Binary})
    EXPECT_EQ(parsePropertyList(serializePropertyList(*deepest, format)), deepest);
}
