#pragma once

#include <asio/thread_pool.hpp>
#include <memory>
#include <optional>
#include <string>

#include "base/config/settings/AgentConfiguration.h"
#include "base/config/xpc/EventProcessorXPCProtocol.h"
#include "eventprocessor/database/EventDatabaseAtPath.h"
#include "platform/log/Logger.h"

namespace zv::eventprocessor {

// The object the daemon exports to the core daemon: every call makes a fresh processing command
// over the one shared event database at its path, so the certificate and key are those of the
// moment.
// Processing runs on worker threads, so the call's connection is free at once and overlapping
// calls run side by side, each with its own batch.
class EventProcessorXPCInterface : public EventProcessorXPCProtocol {
 public:
  static constexpr std::size_t kWorkers = 2;

  EventProcessorXPCInterface(AgentConfiguration& configuration,
                             std::shared_ptr<EventDatabaseAtPath> database);
  ~EventProcessorXPCInterface() override;

  void processEvents(platform::XpcReply<bool> reply) override;
  // Hands the file (its path, no hashes, whether it is an application bundle) to the file
  // inventory daemon; false when the command cannot be made or the event cannot be encoded.
  void updateFile(std::string url, platform::XpcReply<bool> reply) override;

  // The path of a "file://" URL (host empty or "localhost"), percent-decoded; nothing for any
  // other text.
  static std::optional<std::string> filePath(std::string_view url);

 private:
  AgentConfiguration& configuration_;
  std::shared_ptr<EventDatabaseAtPath> database_;
  platform::Logger logger_;
  asio::thread_pool workers_{kWorkers};
};

}  // namespace zv::eventprocessor
