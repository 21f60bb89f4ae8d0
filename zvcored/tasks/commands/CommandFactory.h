#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "base/config/util/Uuid.h"
#include "base/contracts/policies/RemoteScheduledClientCommandContract.h"
#include "platform/log/Logger.h"
#include "zvcored/tasks/commands/Command.h"
#include "zvcored/tasks/commands/CommandFactoryError.h"
#include "zvcored/tasks/commands/CommandFailure.h"
#include "zvcored/tasks/commands/CommandServices.h"

namespace zv::tasks {

// One command type as the factory knows it: the item id of its client command item and how to
// make one.
struct RegisteredCommand {
  Uuid commandItemId;
  std::function<std::unique_ptr<Command>(const CommandServices&)> make;
};

// The command types that tasks and schedules can name, in registry order. The service-account
// command is not among them: only the client item store runs it.
const std::vector<RegisteredCommand>& registeredCommandTypes();

// Makes the command that a client command item names by its <ItemId>, or that a scheduled
// command points at. The shell-script command is also found under a second id. Nothing changes
// a factory once made, so one is shared by every caller.
class CommandFactory {
 public:
  // The second id of the shell-script command.
  static constexpr std::string_view kShellScriptAliasId = "27391511-9c2f-45df-8360-9decff9bbc80";

  explicit CommandFactory(CommandServices services);

  // From a client command item's XML (read without DTD, entities or network, and without any
  // repair: XML that is not well formed is invalidClientItemXML). The root element's name
  // decides nothing: another name is only logged.
  std::expected<std::unique_ptr<Command>, CommandFactoryError> makeCommand(
      std::string_view xml) const;
  // From the stored client item that a scheduled command names, fetched from the server when
  // it is not stored; an error of the store is passed on.
  std::expected<std::unique_ptr<Command>, CommandFailure> makeCommand(
      const RemoteScheduledClientCommandContract& contract) const;

 private:
  platform::Logger logger_;
  CommandServices services_;
  std::map<Uuid, const RegisteredCommand*> classIdRegistry_;
};

}  // namespace zv::tasks
