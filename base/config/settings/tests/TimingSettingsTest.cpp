#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/config/settings/TimingSettings.h"
#include "testing/support/TestRoot.h"

using namespace zv;
using namespace std::chrono_literals;

TEST(TimingSettingsTest, AValueInTheRootsTimingFileReplacesTheDefault) {
  testing_support::TestRoot root;
  const auto file = root / "/etc/velmora/timing.json";
  const std::chrono::duration<double> fallback = 300s;
  EXPECT_EQ(TimingSettings::seconds("eventProcessingInterval", fallback), fallback);

  testing_support::writeFile(file, R"({"eventProcessingInterval": 0.5, "zero": 0,
      "negative": -3, "text": "2"})");
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(TimingSettings::seconds("eventProcessingInterval", fallback).count(), 0.5);
  for (const auto* key : {"zero", "negative", "text", "missing"})
    EXPECT_EQ(TimingSettings::seconds(key, fallback), fallback) << key;

  ::chmod(file.c_str(), 0666);
  EXPECT_EQ(TimingSettings::seconds("eventProcessingInterval", fallback), fallback);
  ::chmod(file.c_str(), 0644);
  testing_support::writeFile(file, "{not json");
  EXPECT_EQ(TimingSettings::seconds("eventProcessingInterval", fallback), fallback);
}
