/*
 * Queues a plain notification with the launch's details filled into its text and title. The result
 * is not touched, so the message has no effect on whether the launch is allowed. Without a queue
 * the action logs an error and does nothing.
 */
#include "extension/actions/DisplayUserMessageContractApplier.h"

#include <filesystem>
#include <utility>

#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "enforcement/policy/actions/DisplayUserMessageContract.h"
#include "enforcement/policy/log/LogMessage.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/services/ServiceContainer.h"

namespace qel {
namespace {

std::string replacingAll(std::string text, std::string_view token, std::string_view value) {
  // The search resumes behind the inserted value, so a value that contains the token is not
  // replaced again. With "{0} {0}" and the value "ab", the first hit is at 0, the search goes on
  // from 2, and the second hit is at 3. The token must not be empty, or the loop would never end.
  for (auto at = text.find(token); at != std::string::npos;
       at = text.find(token, at + value.size()))
    text.replace(at, token.size(), value);
  return text;
}

}  // namespace

void DisplayUserMessageContractApplier::applyActionToProcess(
    const XmlBasedContract& contract, const ApplicationControlPolicyContract&, QELProcInfo& process,
    QELPolicyEvaluationResult&) const {
  const auto& action = dynamic_cast<const DisplayUserMessageContract&>(contract);
  const auto queue = ServiceContainer::getServiceWithKey<QELNotificationQueue,
                                                         QELNotificationQueue::kCopyHelperKey>();
  if (!queue) {
    logMessage(kLogError, stderr, "QELNotificationQueue service not found in container.");
    return;
  }
  const std::filesystem::path path(process.fileInfo ? process.fileInfo->path() : std::string());
  const std::string message = action.Message.value_or("");
  // The command line only when the message asks for it, in the title as well.
  const bool withCommandLine = message.find("{4}") != std::string::npos;
  // For "/opt/a/tool" with pid 42, {0} becomes "tool", {1} "/opt/a", {2} the whole path and {3}
  // "42". Without file information the path is empty, and so are the first three.
  const auto substituted = [&](std::string text) {
    text = replacingAll(std::move(text), "{0}", path.filename().string());
    text = replacingAll(std::move(text), "{1}", path.parent_path().string());
    text = replacingAll(std::move(text), "{2}", path.string());
    text = replacingAll(std::move(text), "{3}", std::to_string(process.pid));
    if (withCommandLine) text = replacingAll(std::move(text), "{4}", process.getCommandline());
    return text;
  };
  logMessage(kLogInfo, stdout, "Adding display message event to queue for process {} ({}).",
             process.pid, path.string());
  queue->addEvent(std::nullopt, substituted(message), substituted(action.Title.value_or("")),
                  action.IconType);
}

}  // namespace qel
