// The user's settings file, in a home the test made.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/delegate/UserDefaults.h"
#include "testing/support/TempDir.h"

namespace trelvan {
namespace {

// One UserDefaults object serves the whole test while the file changes beneath it, so the
// expectations also require boolForKey to read the file at the call, not at construction.
TEST(UserDefaults, OnlyAReadableBooleanOverridesTheDefault) {
  testing_support::TempDir home("zvhome");
  const UserDefaults defaults({::getuid(), home.path()});
  const auto file = home / std::string(UserDefaults::kFile);
  const struct {
    const char* name;
    std::optional<std::string> contents;
    bool expected;
  } cases[] = {
      {"missing", std::nullopt, false},
      {"true", R"({"AlwaysShowMenuBarIcon": true})", true},
      {"malformed", R"({"AlwaysShowMenuBarIcon": tr)", false},
      {"text", R"({"AlwaysShowMenuBarIcon": "yes"})", false},
      {"array", "[true]", false},
  };
  for (const auto& c : cases) {
    // Clearing the path first makes the missing case truly missing and keeps one case's contents
    // out of the next.
    std::filesystem::remove(file);
    if (c.contents) testing_support::writeFile(file, *c.contents);
    EXPECT_EQ(defaults.boolForKey(UserDefaults::kAlwaysShowMenuBarIcon), c.expected) << c.name;
  }
  // A link in place of the file is not followed.
  const auto target = home / "elsewhere.json";
  // The target holds a valid true, so a false result can come only from the link being refused,
  // not from its contents.
  testing_support::writeFile(target, R"({"AlwaysShowMenuBarIcon": true})");
  std::filesystem::remove(file);
  std::filesystem::create_symlink(target, file);
  EXPECT_FALSE(defaults.boolForKey(UserDefaults::kAlwaysShowMenuBarIcon));
}

}  // namespace
}  // namespace trelvan
