#include <gtest/gtest.h>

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
