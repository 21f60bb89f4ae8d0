/*
 * Runs one timing reader through a sequence of file states under a test root: no file, usable and
 * unusable values, a mode that is too open, and broken JSON. The steps share one file and one log
 * capture, so their order matters and each count covers all reads up to that point.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/config/settings/TimingSettings.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using namespace std::chrono_literals;

// A value that cannot be used keeps its default, and is named in one error line however often
// it is read again.
TEST(TimingSettingsTest, AValueInTheRootsTimingFileReplacesTheDefault) {
  testing_support::TestRoot root;
  testing_support::LogCapture log;
  const auto file = root / "/etc/velmora/timing.json";
  const std::chrono::duration<double> fallback = 300s;
  // No file has been written yet, so the fallback comes back.
  EXPECT_EQ(TimingSettings::seconds("eventProcessingInterval", fallback), fallback);

  testing_support::writeFile(file, R"({"eventProcessingInterval": 0.5, "zero": 0,
      "negative": -3, "text": "2"})");
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(TimingSettings::seconds("eventProcessingInterval", fallback).count(), 0.5);
  // The second pass shows that reading a bad value again adds no second line.
  for (int read = 0; read < 2; ++read)
    for (const auto* key : {"zero", "negative", "text", "missing"})
      EXPECT_EQ(TimingSettings::seconds(key, fallback), fallback) << key;
  EXPECT_EQ(log->count(file.string() + ": member \"text\" is not a positive number of seconds: "
                                       "\"2\"; the default 300 s is used."),
            1u);
  EXPECT_EQ(log->count("member \"negative\" is not a positive number of seconds: -3"), 1u);
  // An absent member is not a mistake, so it leaves no line.
  EXPECT_EQ(log->count("missing"), 0u);

  ::chmod(file.c_str(), 0666);
  // The file still holds 0.5, but mode 0666 lets others write it, so the fallback is used.
  EXPECT_EQ(TimingSettings::seconds("eventProcessingInterval", fallback), fallback);
  ::chmod(file.c_str(), 0644);
  testing_support::writeFile(file, "{not json");
  EXPECT_EQ(TimingSettings::seconds("eventProcessingInterval", fallback), fallback);
  EXPECT_EQ(log->count(file.string() + ": cannot be used, as it is not valid JSON; every interval "
                                       "and time-out keeps its default."),
            1u);
}
