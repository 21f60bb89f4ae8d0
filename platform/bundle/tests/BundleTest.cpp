/*
 * Lays out small bundle folders in a temporary directory and checks what Bundle reports for them.
 * One table puts both layouts, a folder without an Info.plist and two with an unusual one through
 * the same checks. Single checks on the standard layout and on paths that are no folder follow.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/bundle/Bundle.h"
#include "testing/support/TempDir.h"

namespace {

const std::string kInfo = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>com.example.app</string>
<key>CFBundleExecutable</key><string>App</string>
<key>CFBundleVersion</key><integer>3</integer>
</dict></plist>)";

TEST(BundleTest, ReadsTheInfoPlistAndFindsTheExecutable) {
  testing_support::TempDir dir;
  testing_support::writeFile(dir / "App.app/Contents/Info.plist", kInfo);
  testing_support::writeFile(dir / "App.app/Contents/MacOS/App", "binary");
  testing_support::writeFile(dir / "Flat.bundle/Info.plist", kInfo);
  testing_support::writeFile(dir / "Flat.bundle/App", "binary");
  std::filesystem::create_directories(dir / "Empty.app");
  // The link's target is a valid Info.plist, so a missing identifier can only come from the link
  // being refused.
  testing_support::writeFile(dir / "Linked.app/Real.plist", kInfo);
  std::filesystem::create_directories(dir / "Linked.app/Contents");
  std::filesystem::create_symlink(dir / "Linked.app/Real.plist",
                                  dir / "Linked.app/Contents/Info.plist");
  std::filesystem::create_directories(dir / "Fifo.app/Contents");
  // Nothing ever writes to this FIFO, so a blocking open would hang the test. Without the FIFO,
  // the case would pass merely for want of an Info.plist.
  ASSERT_EQ(::mkfifo((dir / "Fifo.app/Contents/Info.plist").c_str(), 0600), 0);

  struct Case {
    const char* folder;
    std::optional<std::string> identifier;
    std::optional<std::filesystem::path> executable;
  };
  const Case cases[] = {
      {"App.app", "com.example.app", dir / "App.app/Contents/MacOS/App"},
      {"Flat.bundle", "com.example.app", dir / "Flat.bundle/App"},
      {"Empty.app", std::nullopt, std::nullopt},
      // An Info.plist that is a link, or a FIFO, is not read (and the FIFO never blocks).
      {"Linked.app", std::nullopt, std::nullopt},
      {"Fifo.app", std::nullopt, std::nullopt},
  };
  for (const auto& [folder, identifier, executable] : cases) {
    auto bundle = platform::Bundle::open(dir / folder);
    // Even a folder with no readable Info.plist must open; the checks below dereference the
    // result.
    ASSERT_TRUE(bundle) << folder;
    EXPECT_EQ(bundle->bundleIdentifier(), identifier) << folder;
    EXPECT_EQ(bundle->executablePath(), executable) << folder;
  }
  auto app = *platform::Bundle::open(dir / "App.app");
  EXPECT_EQ(app.infoPlistPath(), dir / "App.app/Contents/Info.plist");
  EXPECT_EQ(app.string("CFBundleVersion"), std::nullopt);  // a number, not text
  EXPECT_EQ(app.localizedString("CFBundleIdentifier"), "com.example.app");
  // An existing regular file is refused just as a missing path is.
  EXPECT_FALSE(platform::Bundle::open(dir / "App.app/Contents/MacOS/App"));
  EXPECT_FALSE(platform::Bundle::open(dir / "missing"));
}

}  // namespace
