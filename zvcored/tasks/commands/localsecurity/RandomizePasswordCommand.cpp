/*
 * Turns the parameters into a map of plain texts, sends it with the policy id to the local
 * security daemon and waits for the reply within the usual limit. The outcome is logged and then
 * returned as the command's result.
 */
#include "zvcored/tasks/commands/localsecurity/RandomizePasswordCommand.h"

#include <map>

#include "zvcored/tasks/commands/CompanionCalls.h"

namespace zv::tasks {

Command::Result RandomizePasswordCommand::run(const CommandParameters& parameters,
                                              const Uuid& policyId) {
  logger_.debug("LocalSecurityCommands RandomizePasswordCommand parameters are: {}",
                parametersText(parameters));
  std::map<std::string, std::string> texts;
  // No name is checked or left out here. Should a name occur twice, emplace keeps the first value.
  for (const auto& [name, value] : parameters) texts.emplace(name, plainText(value));

  const auto randomized = CompanionCalls::callWithErrorReply(
      CompanionCalls::localSecurity(),
      "randomizePasswordWithPolicyId:parameters:with:", [&](auto& proxy, auto completion) {
        // The map is moved into the call and must not be read afterwards.
        proxy.call(&LocalSecurityXPCProtocol::randomizePassword, policyId, std::move(texts),
                   completion);
      });
  if (randomized)
    logger_.info("Set Randomized Password successfully");
  else
    logger_.info("Set Randomized Password finished with an error: {}",
                 randomized.error().description());
  // A password that was not changed is a task that failed, with the daemon's reason.
  return randomized;
}

}  // namespace zv::tasks
