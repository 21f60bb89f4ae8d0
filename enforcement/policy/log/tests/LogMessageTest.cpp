/*
 * Runs the log function with given process arguments and looks at what reaches the captured log or
 * a stream. Each case must configure first, because the settings are shared by the whole process
 * and outlast a test.
 */
#include <gtest/gtest.h>

#include "enforcement/policy/log/LogMessage.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace {

TEST(LogMessageTest, LevelsFollowTheProcessFlags) {
  testing_support::LogCapture log;
  qel::configureLogMessageForTesting({"qeld"});
  qel::logMessage(qel::kLogDebug, stdout, "dropped {}", 3);
  qel::logMessage(qel::kLogInfo, stdout, "kept {}", 2);
  qel::logMessage(qel::kLogWarning, stderr, "careful");
  qel::logMessage(qel::kLogError, stderr, "broken");
  EXPECT_FALSE(log->contains("dropped"));
  // Debug lies above the default level, so three of the four messages remain, in the order
  // written.
  ASSERT_EQ(log->lines().size(), 3u);
  EXPECT_EQ(log->lines()[0].message, "DravikQEL I: kept 2");
  EXPECT_EQ(log->lines()[0].level, platform::LogLevel::Default);
  EXPECT_EQ(log->lines()[0].subsystem, "com.velmora.qel");
  EXPECT_EQ(log->lines()[0].category, "default");
  EXPECT_EQ(log->lines()[1].message, "DravikQEL W: careful");
  EXPECT_EQ(log->lines()[1].level, platform::LogLevel::Warning);
  EXPECT_EQ(log->lines()[2].message, "DravikQEL E: broken");
  EXPECT_EQ(log->lines()[2].level, platform::LogLevel::Error);

  log->clear();
  // Debug wins over trace when both are given: the trace line is dropped and one line remains.
  qel::configureLogMessageForTesting({"qeld", "--trace", "--debug"});
  qel::logMessage(qel::kLogDebug, stdout, "debug");
  qel::logMessage(qel::kLogTrace, stdout, "trace");
  ASSERT_EQ(log->lines().size(), 1u);
  EXPECT_EQ(log->lines()[0].message, "DravikQEL D: debug");
}

TEST(LogMessageTest, NoSyslogWritesTheBareMessageToTheStream) {
  testing_support::LogCapture log;
  testing_support::TempDir dir;
  qel::configureLogMessageForTesting({"qeld", "--nosyslog"});
  std::FILE* stream = std::fopen((dir / "out").c_str(), "w");
  qel::logMessage(qel::kLogError, stream, "failed {}", "here");
  // Closing flushes the buffered text, so it must come before the file is read back.
  std::fclose(stream);
  EXPECT_EQ(testing_support::readFile(dir / "out"), "failed here\n");
  EXPECT_TRUE(log->lines().empty());
}

}  // namespace
