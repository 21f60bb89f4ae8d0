#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace platform {

// What the services of one process hold for their callers, so that no caller can take a
// service's descriptors or memory from the others. The values come from the root-owned file
// "/etc/velmora/xpc-limits.json" under the system root, read once per process, for example
//
//   {"connectionsPerUser": 64, "bufferedBytes": 67108864, "acceptRetryPause": 0.1,
//    "readerThreads": 16, "unfinishedMessageTimeout": 30}
//
// and otherwise keep the defaults below (a real installation has no such file). A file that
// cannot be used, or a member that is not a number it can take, is named in one error line and
// the default holds.
struct XpcLimits {
  static constexpr std::string_view kSettingsFile = "/etc/velmora/xpc-limits.json";

  // Connections that one user's processes may hold open to this process's services at once,
  // well above what the agent's own programs open.
  std::size_t connectionsPerUser = 64;
  // Bytes of incoming messages that all connections together may hold before they are
  // complete, and of the values decoded from messages being handled; at least one message of
  // the largest size. The user who holds the most gives way to the others (XpcBudget).
  std::size_t bufferedBytes = 64 * 1024 * 1024;
  // How long a message may stay unfinished while its connection waits for the rest: a sender
  // writes a message whole, so one that stalls half-way only holds the buffer.
  std::chrono::milliseconds unfinishedMessageTimeout{30000};
  // How long a listener waits before taking connections again after running out of
  // descriptors.
  std::chrono::milliseconds acceptRetryPause{100};
  // Incoming connections that get a thread of their own, which reads, checks and handles each
  // message and sends its answer without handing it to another thread. Connections beyond
  // these share the event loop's threads.
  std::size_t readerThreads = 16;

  // The limits in force in this process.
  static XpcLimits current();
  // Replaces them from now on (tests, and programs that set their own).
  static void set(const XpcLimits& limits);
};

}  // namespace platform
