#pragma once

#include <chrono>
#include <future>
#include <string>
#include <string_view>

#include "base/config/names/MachServiceName.h"
#include "base/config/settings/TimingSettings.h"
#include "base/config/xpc/FileInventoryXPCProtocol.h"
#include "base/config/xpc/LocalSecurityXPCProtocol.h"
#include "base/config/xpc/OneWayMessage.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "platform/log/Logger.h"
#include "zvcored/tasks/commands/Command.h"

namespace zv::tasks {

// How the commands reach the companion daemons: a new connection for every call, dropped when
// the call is over.
class CompanionCalls {
 public:
  // How long a command waits for a companion daemon's answer: a daemon that hangs must not
  // hold up every later task. The service-account request keeps its own limit.
  static constexpr std::string_view kReplyLimitSetting = "commandReplyTimeout";
  static constexpr std::chrono::seconds kDefaultReplyLimit{600};
  // How long a one-way message may wait for the daemon to let it in.
  static constexpr std::string_view kSendGraceSetting = "companionSendGrace";
  static constexpr std::chrono::seconds kDefaultSendGrace{30};

  static RemoteXPCService<LocalSecurityXPCProtocol> localSecurity() {
    return RemoteXPCService<LocalSecurityXPCProtocol>::connect(MachServiceName::localSecurity());
  }
  static RemoteXPCService<FileInventoryXPCProtocol> fileInventory() {
    return RemoteXPCService<FileInventoryXPCProtocol>::connect(MachServiceName::fileInventory());
  }

  // Sends the operation's one message and returns without waiting for the daemon's work. A
  // daemon whose service cannot be reached fails the command; one that lets the message be lost
  // later is only logged.
  template <typename P>
  static Command::Result sendOneWay(const MachServiceName& service, std::string_view operation,
                                    const OneWayMessage::Write& write,
                                    const platform::Logger& logger) {
    auto sent = OneWayMessage::send<P>(
        service, write, TimingSettings::seconds(kSendGraceSetting, kDefaultSendGrace),
        [logger, operation = std::string(operation)](const platform::XpcError& error) {
          logger.error("The message {} was not delivered: {}", operation, error.description);
        });
    if (!sent) return std::unexpected(CommandFailure::passedOn(sent.error().description));
    return {};
  }

  // Makes a call whose reply is an optional error and waits for the reply, at most the reply
  // limit: the daemon's error or the connection's, or remoteCallTimedOut naming the operation.
  template <typename P, typename Body>
  static Command::Result callWithErrorReply(const RemoteXPCService<P>& service,
                                            std::string_view operation, Body body) {
    auto answer = service.withErrorCompletion(std::move(body));
    return waitForReply(service, answer, operation);
  }

  // The reply's value, within the reply limit.
  template <typename P, typename T>
  static std::expected<T, CommandFailure> waitForReply(const RemoteXPCService<P>& service,
                                                       std::future<XPCResult<T>>& answer,
                                                       std::string_view operation) {
    const auto limit = TimingSettings::seconds(kReplyLimitSetting, kDefaultReplyLimit);
    if (answer.wait_for(limit) != std::future_status::ready) {
      // The reply, should it still come, finds the call ended.
      service.invalidate();
      return std::unexpected(CommandError::remoteCallTimedOut(std::string(operation)));
    }
    auto result = answer.get();
    if (!result) return std::unexpected(CommandFailure::passedOn(result.error().description));
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*result);
  }
};

}  // namespace zv::tasks
