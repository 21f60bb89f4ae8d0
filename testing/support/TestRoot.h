#pragma once

#include <memory>
#include <optional>
#include <string>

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

// Why a test that lets programs of the build folder through the caller check cannot run here,
// or nothing: the check trusts only root-owned programs named in a root-owned trusted-programs
// file, which only root can write.
std::optional<std::string> whyCallerCheckCannotRun();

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
