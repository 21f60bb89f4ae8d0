#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>

#include "testing/support/Locations.h"

namespace platform::ui::testing {

// One offscreen Qt application for the whole test program, made before the first test runs:
// widgets are drawn into memory, so tests run without a display.
class OffscreenApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "test";
    static char* argv[] = {name, nullptr};
    application_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { application_.reset(); }

 private:
  std::unique_ptr<QApplication> application_;
};

inline const auto* const kOffscreenApplication =
    ::testing::AddGlobalTestEnvironment(new OffscreenApplication);

// Runs Qt's events until the condition holds or a generous deadline passes: it returns as soon
// as the condition holds, and a loaded machine may be minutes behind.
inline bool processEventsUntil(const std::function<bool()>& condition, int milliseconds = 120000) {
  return QTest::qWaitFor(condition, milliseconds);
}

// Saves what the widget shows as a PNG under the build folder's "screenshots", for people to
// look at; answers the file. A name starts with its application's folder ("trelvan/about").
inline std::filesystem::path saveScreenshot(QWidget& widget, const std::string& name) {
  const auto file = testing_support::buildDirectory() / "screenshots" / (name + ".png");
  std::filesystem::create_directories(file.parent_path());
  EXPECT_TRUE(widget.grab().save(QString::fromStdString(file.string()), "PNG")) << file;
  return file;
}

}  // namespace platform::ui::testing
