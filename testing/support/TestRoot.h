#pragma once

#include <memory>

#include "platform/log/CaptureLogSink.h"
#include "testing/support/TempDir.h"

namespace testing_support {

// Points the process's system root at a fresh temporary folder for the life of the value, so
// no test ever touches the real agent paths.
class TestRoot {
 public:
  TestRoot();
  ~TestRoot();
  const std::filesystem::path& path() const { return dir_.path(); }
  // The real location of a logical path inside this root.
  std::filesystem::path operator/(const std::filesystem::path& logical) const;

 private:
  TempDir dir_;
};

// Captures every log line written while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  platform::CaptureLogSink& operator*() { return *sink_; }
  platform::CaptureLogSink* operator->() { return sink_.get(); }

 private:
  std::shared_ptr<platform::CaptureLogSink> sink_;
};

}  // namespace testing_support
