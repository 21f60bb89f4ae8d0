/*
 * Checks that AppInfo answers with its fallback texts when the property list is missing, and that
 * entries which are not text are dropped when it is read.
 */
#include <gtest/gtest.h>

#include "base/config/names/AppInfo.h"
#include "testing/support/TempDir.h"

using zv::AppInfo;

TEST(AppInfoTest, MissingFileAnswersEveryFallback) {
  const AppInfo info("/nonexistent/zvsample-Info.plist");
  EXPECT_EQ(info.appName(), "(unknown app name)");
  EXPECT_EQ(info.version(), "(unknown app version)");
  EXPECT_EQ(info.build(), "(unknown build number)");
  EXPECT_EQ(info.minimumOSVersion(), "(unknown minimum OSVersion)");
  EXPECT_EQ(info.bundleIdentifier(), "(unknown bundle identifier)");
}

TEST(AppInfoTest, KeepsOnlyTextEntries) {
  testing_support::TempDir dir;
  // The build number is an integer here, so it is not kept and build() gives its fallback,
  // although the key is in the file.
  testing_support::writeFile(dir / "zvsample-Info.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
<key>CFBundleName</key><string>zvsample</string>
<key>CFBundleShortVersionString</key><string>1.2.3</string>
<key>CFBundleVersion</key><integer>42</integer>
</dict></plist>)");
  // The path comes from infoPlistPath, so the test also fixes the "<program>-Info.plist" naming.
  const AppInfo info(AppInfo::infoPlistPath(dir / "zvsample"));
  EXPECT_EQ(info.appName(), "zvsample");
  EXPECT_EQ(info.version(), "1.2.3");
  EXPECT_EQ(info.build(), "(unknown build number)");
}
