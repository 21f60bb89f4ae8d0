// Settings files fail loudly: a file that is present but cannot be used, and a member that
// cannot be used, are named in one error line with the default used, once per process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/directory/Directory.h"
#include "platform/directory/DirectorySettings.h"
#include "platform/files/SettingsFile.h"
#include "platform/log/LogSystem.h"
#include "testing/support/TestRoot.h"

namespace {

using platform::SettingsFile;

class SettingsFileTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& text,
                              mode_t mode = 0644) {
    const auto file = root / ("/etc/velmora/" + name);
    testing_support::writeFile(file, text);
    ::chmod(file.c_str(), mode);
    return file;
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
};

TEST_F(SettingsFileTest, OnlyAnAbsentFileIsReadAsTheDefaults) {
  const struct {
    const char* name;
    std::string text;
    mode_t mode;
    const char* failure;  // nothing: read
  } cases[] = {
      {"an object", R"({"a": 1})", 0644, nullptr},
      {"cut short", R"({"a": )", 0644, "it is not valid JSON"},
      {"a list", "[1, 2]", 0644, "it holds no JSON object"},
      {"others may change it", R"({"a": 1})", 0666,
       "it cannot be read, or someone other than root may change it"},
      {"too large", std::string(70 * 1024, ' ') + "{}", 0644, "it is larger than 64 KiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = SettingsFile::read(write("case.json", c.text, c.mode));
    EXPECT_FALSE(read.absent());
    EXPECT_EQ(read.object.has_value(), c.failure == nullptr);
    EXPECT_EQ(read.failure.value_or(""), c.failure ? c.failure : "");
  }
  EXPECT_TRUE(SettingsFile::read(root / "/etc/velmora/none.json").absent());
}

// A directory file that cannot be used never falls back to the machine's own accounts: the
// directory layer then opens no node at all.
TEST_F(SettingsFileTest, AnUnusableDirectoryFileRefusesEveryAccount) {
  const struct {
    const char* text;
    const char* line;
  } cases[] = {
      {R"({"accountRoot": "relative/fixture"})",
       "member \"accountRoot\" is not an absolute path; no account is read or changed."},
      {R"({"accountRoot": 5})",
       "member \"accountRoot\" is not an absolute path; no account is read or changed."},
      {R"({"administratorsGroup": "wheel:x"})",
       "member \"administratorsGroup\" is not a group name; no account is read or changed."},
      {R"({"accountRoot": )", "cannot be used, as it is not valid JSON; no account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write("directory.json", c.text);
    const auto settings = platform::DirectorySettings::read();
    ASSERT_TRUE(settings.refusal);
    EXPECT_TRUE(log->contains(c.line)) << c.line;
    platform::DirectorySettings::set(settings);
    platform::setDirectoryServiceForTesting(nullptr);
    const auto node = platform::directoryService().openNode(platform::kLocalDefaultNode);
    ASSERT_FALSE(node);
    EXPECT_NE(node.error().description.find("no account is read or changed"), std::string::npos);
  }
  write("directory.json",
        R"({"accountRoot": "/srv/../srv/fixture", "administratorsGroup": "wheel"})");
  const auto usable = platform::DirectorySettings::read();
  EXPECT_FALSE(usable.refusal);
  EXPECT_EQ(usable.accountRoot, "/srv/fixture");
  EXPECT_EQ(usable.administratorsGroup, "wheel");
  platform::DirectorySettings::set({});
  platform::setDirectoryServiceForTesting(nullptr);
}

// A line of the level file that does not read is named, and its subsystem keeps its level.
TEST_F(SettingsFileTest, ABadLevelLineIsNamedAndTheOthersApply) {
  const auto file = write("log-levels",
                          "# set by hand\ncom.velmora.a debug\ncom.velmora.b loud\n"
                          "com.velmora.c warning\n");
  platform::LogSystem::applyLevelFile(file);
  EXPECT_EQ(platform::LogSystem::minimumLevel("com.velmora.a"), platform::LogLevel::Debug);
  EXPECT_EQ(platform::LogSystem::minimumLevel("com.velmora.c"), platform::LogLevel::Warning);
  EXPECT_EQ(log->count("the line \"com.velmora.b loud\" is not \"<subsystem> <level>\""), 1u);
  testing_support::writeFile(file, "");
  platform::LogSystem::applyLevelFile(file);
}

}  // namespace
