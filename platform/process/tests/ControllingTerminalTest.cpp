/*
 * Checks how a terminal's device number becomes the path of its file, and how a notice is written
 * to the terminal of a process given by pid. The path cases use numbers packed by a helper and
 * need no terminal. The writing cases run a process on a pseudo-terminal, read back what arrived
 * there, then stop its output and write until a write is refused.
 */
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process/ControllingTerminal.h"
#include "testing/support/PtyProcess.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kNotice = "\r\n * Application denied. *\r\n\r\n";

unsigned int ttyNr(unsigned int major, unsigned int minor) {
  // The low 8 bits of the minor stay at the bottom, the major starts at bit 8 and the rest of the
  // minor at bit 20: (136, 300) gives 0x10882c.
  return ((minor & 0xfff00) << 12) | (major << 8) | (minor & 0xff);
}

TEST(ControllingTerminalTest, DeviceNumbersNameTheirTerminalFiles) {
  EXPECT_EQ(ControllingTerminal::devicePathForNumber(0), std::nullopt);
  EXPECT_EQ(ControllingTerminal::devicePathForNumber(ttyNr(136, 3)), "/dev/pts/3");
  // Each major from 136 on covers 256 terminals, so this is 256 + 2.
  EXPECT_EQ(ControllingTerminal::devicePathForNumber(ttyNr(137, 2)), "/dev/pts/258");
  EXPECT_EQ(ControllingTerminal::devicePathForNumber(ttyNr(136, 300)), "/dev/pts/300");
  EXPECT_EQ(ControllingTerminal::devicePathForNumber(ttyNr(4, 1)), "/dev/tty1");
  // Under major 4, serial lines start at minor 64: 65 - 64 = 1.
  EXPECT_EQ(ControllingTerminal::devicePathForNumber(ttyNr(4, 65)), "/dev/ttyS1");
}

TEST(ControllingTerminalTest, TheNoticeReachesTheTerminalAndAStoppedTerminalNeverHoldsTheCaller) {
  testing_support::PtyProcess terminal;
  if (!terminal.started()) GTEST_SKIP() << "No pseudo-terminal can be made here";
  EXPECT_TRUE(ControllingTerminal::write(terminal.pid(), kNotice));
  EXPECT_EQ(terminal.read(2s), kNotice);

  // Output stopped as by Ctrl-S: each write gives up at once, whatever the terminal holds.
  terminal.stopOutput(true);
  std::this_thread::sleep_for(100ms);
  const auto started = std::chrono::steady_clock::now();
  int refused = 0;
  // Early writes may still fit a buffer, so the loop goes on to the first refusal; refused ends as
  // 0 or 1.
  for (int i = 0; i < 2000 && refused == 0; ++i)
    refused += !ControllingTerminal::write(terminal.pid(), kNotice);
  EXPECT_EQ(refused, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  terminal.stopOutput(false);
}

TEST(ControllingTerminalTest, ProcessesWithoutATerminalGetNothing) {
  // This test's own process may run on a terminal; its init process and a gone pid do not.
  EXPECT_FALSE(ControllingTerminal::write(1, kNotice));
  EXPECT_FALSE(ControllingTerminal::write(0, kNotice));
  EXPECT_FALSE(ControllingTerminal::write((1 << 22) + 5, kNotice));
}

}  // namespace
}  // namespace platform
