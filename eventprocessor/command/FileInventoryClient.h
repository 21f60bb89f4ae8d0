#pragma once

#include <chrono>
#include <string>

#include "platform/log/Logger.h"

namespace zv::eventprocessor {

// Hands encoded file events to the file inventory daemon, one new connection per send, without
// waiting: nothing comes back and nothing is retried. The message goes out once the daemon
// lets the connection in; the connection is kept that long, at most the grace period
// ("fileInventorySendGrace" in the timing settings), and a connection that ends before then
// was never delivered to and is logged.
class FileInventoryClient {
 public:
  static constexpr std::chrono::seconds kDefaultGrace{30};

  explicit FileInventoryClient(platform::Logger logger) : logger_(std::move(logger)) {}

  void send(std::string payload) const;

 private:
  platform::Logger logger_;
};

}  // namespace zv::eventprocessor
