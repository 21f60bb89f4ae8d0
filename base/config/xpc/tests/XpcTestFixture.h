#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/codesign/CodeRequirement.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/TestRoot.h"

// A temporary system root whose trusted-programs file lists the test programs and this test
// binary, with the log captured.
class XpcTestFixture : public ::testing::Test {
 protected:
  static std::filesystem::path selfExecutable() {
    return std::filesystem::read_symlink("/proc/self/exe");
  }

  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    trust({ZV_XPC_TEST_CLIENT, ZV_XPC_TEST_DAEMON, selfExecutable()});
  }

  void trust(const std::vector<std::filesystem::path>& programs, mode_t mode = 0644) {
    std::string text = "# programs of the build folder\n";
    for (const auto& program : programs) text += program.string() + "\n";
    const auto file = root / platform::CodeRequirement::kTrustedProgramsFile;
    testing_support::writeFile(file, text);
    ::chmod(file.c_str(), mode);
  }

  // The sanitizer build's runtime would refuse to start behind a preloaded library, so a client
  // started with LD_PRELOAD would never reach the caller check.
  std::vector<std::string> childEnvironment() const {
    return {"ZV_ROOT=" + root.path().string(), "ASAN_OPTIONS=verify_asan_link_order=0"};
  }

  platform::CommandResult runClient(std::vector<std::string> arguments,
                                    std::vector<std::string> environment = {}) const {
    platform::CommandOptions options;
    options.timeout = std::chrono::seconds(20);
    options.addedEnvironment = childEnvironment();
    for (auto& entry : environment) options.addedEnvironment.push_back(std::move(entry));
    auto result = platform::runCommand(arguments, options);
    EXPECT_TRUE(result.has_value());
    return result ? *result : platform::CommandResult{};
  }

  testing_support::TestRoot root;
  testing_support::LogCapture log;
};
