// A stand-in for the user application: connects to the enforcement service's control service,
// serves a recording notifier on an anonymous endpoint, and makes the control calls named on its
// standard input, one a line ("runtask" takes the rest of its line as arguments split at "|"). It
// prints "connected" or "invalidated" first, then a line for each answer and "notifier: <call>" for
// each notifier call it receives. A message window's answers ("answer", "justify", "approve",
// "cancel", "verify") name the program's path and go with the last window shown for it, as the
// user's answers to that window would.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "enforcement/policy/records/QELEventProvider.h"
#include "enforcement/policy/xpc/QELDaemonControlXPC.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "testing/fakeuserapp/NotifierEndpoint.h"
#include "testing/fakeuserapp/RecordingNotifier.h"
#include "testing/support/ToolLines.h"

namespace {

using testing_support::say;
using testing_support::words;

// The arguments of "runtask": the rest of the line, split at "|".
std::vector<std::string> taskArguments(const std::string& line) {
  std::vector<std::string> arguments;
  const auto start = line.find(' ');
  if (start == std::string::npos) return arguments;
  std::string rest = line.substr(start + 1);
  for (std::size_t at; (at = rest.find('|')) != std::string::npos; rest.erase(0, at + 1))
    arguments.push_back(rest.substr(0, at));
  arguments.push_back(rest);
  return arguments;
}

using Control = qel::QELDaemonControlXPC;

// The text after the first `count` words of the line.
std::string restOfLine(const std::string& line, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t word = 0; word < count; ++word) {
    at = line.find_first_not_of(' ', at);
    at = at == std::string::npos ? line.size() : line.find(' ', at);
    if (at == std::string::npos) return {};
  }
  const auto start = line.find_first_not_of(' ', at);
  return start == std::string::npos ? std::string() : line.substr(start);
}

// The words from `first` on, joined by single blanks.
std::string restOfWords(const std::vector<std::string>& command, std::size_t first) {
  std::string text;
  for (std::size_t index = first; index < command.size(); ++index)
    text += (text.empty() ? "" : " ") + command[index];
  return text;
}

// The user's answers to a message window, and how sign-ins are answered: false for an unknown
// command. A window that was never
// shown for the path is reported and nothing is sent.
bool answerWindow(const std::vector<std::string>& command, const std::string& line,
                  platform::XpcRemoteProxy& control, testing_support::RecordingNotifier& recorded) {
  const auto& name = command[0];
  if (name == "auth-hold" || name == "auth-status") {
    // How the user's sign-in is answered from now on: "auth-hold 1" keeps the answers until
    // "auth-hold 0" gives them.
    const auto value = command.size() > 1 ? std::stoll(command[1]) : 0;
    if (name == "auth-hold")
      recorded.holdAuthenticationReplies(value != 0);
    else
      recorded.authenticationStatus = value;
    return true;
  }
  if (name != "answer" && name != "justify" && name != "approve" && name != "cancel" &&
      name != "verify")
    return false;
  const auto path = command.size() > 1 ? command[1] : std::string();
  if (name == "approve") {
    control.call(&Control::approveAdvancedMessageActionTarget, path);
    return true;
  }
  if (name == "cancel") {
    control.call(&Control::cancelAdvancedMessageActionTarget, path);
    return true;
  }
  auto event = recorded.lastAdvancedMessageFor(path);
  if (!event) {
    say("no window for " + path);
    return true;
  }
  if (name == "verify") {
    // The response code typed for the window's offline approval: path, challenge, code.
    control.call(&Control::verifyOfflineApproval, std::optional<qel::QELStoredEvent>(*event),
                 std::string("offline-request"), command.size() > 2 ? command[2] : std::string(),
                 command.size() > 3 ? command[3] : std::string(),
                 [](std::int64_t status, std::optional<std::string> text) {
                   say("verify " + std::to_string(status) + " " + text.value_or("-"));
                 });
    return true;
  }
  if (name == "justify") {
    event->userJustification = restOfLine(line, 2);
    control.call(&Control::storeJustification, std::optional<qel::QELStoredEvent>(*event));
    return true;
  }
  qel::DecisionMessage message;
  message.type = command.size() > 2 ? std::stoi(command[2]) : qel::kLaunchAllow;
  message.vnodeId = event->vnode_id.value_or(0);
  message.pid = static_cast<std::int32_t>(event->pid.value_or(0));
  message.ppid = static_cast<std::int32_t>(event->parentPid.value_or(1));
  path.copy(message.path, sizeof message.path - 1);
  control.call(&Control::executionResponseForWaitingProcess, message);
  return true;
}

// One command line; false for an unknown command.
bool run(const std::vector<std::string>& command, const std::vector<std::string>& taskArguments,
         platform::XpcRemoteProxy& control, testing_support::NotifierEndpoint& notifier) {
  const auto& name = command[0];
  const auto argument = [&](std::size_t index) {
    return index < command.size() ? command[index] : std::string();
  };
  if (name == "listen") {
    control.call(&Control::setCopyHelperNotificationListener, notifier.endpoint());
  } else if (name == "listen-plugin") {
    control.call(&Control::setAuthPluginNotificationListener, notifier.endpoint());
  } else if (name == "respond") {
    qel::DecisionMessage message;
    message.type = std::stoi(argument(1));
    message.vnodeId = std::stoull(argument(2));
    message.pid = std::stoi(argument(3));
    message.ppid = 1;
    control.call(&Control::executionResponseForWaitingProcess, message);
  } else if (name == "runtask") {
    control.call(&Control::runTaskWithArguments, taskArguments);
  } else if (name == "restart") {
    control.call(&Control::restart);
  } else if (name == "reset-delay") {
    control.call(&Control::resetLoginProcessingDelay);
  } else if (name == "jit-activate") {
    control.call(&Control::activateJITElevatedAccessForUser, argument(1), std::stoi(argument(2)),
                 std::stoull(argument(3)),
                 [](bool granted) { say(std::string("jit-activate ") + (granted ? "1" : "0")); });
  } else if (name == "jit-retime") {
    control.call(&Control::updateJitActiveApprovalAccessTimeWith, std::stoull(argument(1)));
  } else if (name == "jit-verify") {
    // The response code typed in the just-in-time request's window: window number, challenge,
    // code.
    qel::QELStoredEvent event;
    event.idx = static_cast<std::uint32_t>(std::stoul(argument(1)));
    event.operation = qel::EventOperation::jitElevatedAccess;
    control.call(&Control::verifyOfflineApproval, std::optional<qel::QELStoredEvent>(event),
                 std::string("offline-request"), argument(2), argument(3),
                 [](std::int64_t status, std::optional<std::string> text) {
                   say("jit-verify " + std::to_string(status) + " " + text.value_or("-"));
                 });
  } else if (name == "jit-membership") {
    control.call(&Control::jitGroupMembershipForUser, argument(1),
                 [](std::map<std::string, std::int64_t> groups) {
                   std::string line = "jit-membership";
                   for (const auto& [group, options] : groups)
                     line += " " + group + "=" + std::to_string(options);
                   say(line);
                 });
  } else if (name == "jit-end") {
    control.call(&Control::endJITElevatedAccessForUser, argument(1), std::stoi(argument(2)));
  } else if (name == "sudo-complete") {
    // The user's answer to a sudo command's window: pid, response, path.
    qel::QELStoredEvent event;
    event.pid = std::stoll(argument(1));
    event.response = std::stoll(argument(2));
    event.filePath = argument(3);
    control.call(&Control::evaluateSudoCommandCompletion,
                 std::optional<qel::QELStoredEvent>(event));
  } else if (name == "install") {
    // The install helper's request for a package: path, pid, the installing user's uid.
    qel::QELStoredEvent event;
    event.filePath = argument(1);
    event.pid = std::stoll(argument(2));
    event.executingUser = argument(3);
    control.call(&Control::installPackageForUser, std::optional<qel::QELStoredEvent>(event));
  } else if (name == "justify-event" || name == "jit-event") {
    // An event of the caller's own making, as if qeld had sent it: window number (justify-event
    // only), path, user SID, policy id; justify-event takes the rest of its line as the text.
    const bool justify = name == "justify-event";
    const std::size_t first = justify ? 2 : 1;
    qel::QELStoredEvent event;
    if (justify) event.idx = static_cast<std::uint32_t>(std::stoul(argument(1)));
    event.filePath = argument(first);
    event.executingUserSID = argument(first + 1);
    event.policyId = argument(first + 2);
    if (justify) {
      event.userJustification = restOfWords(command, first + 3);
      control.call(&Control::storeJustification, std::optional<qel::QELStoredEvent>(event));
    } else {
      control.call(&Control::storeJITElevatedAccessEvent,
                   std::optional<qel::QELStoredEvent>(event));
    }
  } else if (name == "sync") {
    // Calls of one connection are served in order: the answer comes after every earlier call.
    control.call(&Control::isSudoUser, std::string("nobody"), std::string("none"),
                 [](bool) { say("sync"); });
  } else if (name == "sync-user") {
    // The same through a call that a user application may make (an offline code for no window).
    control.call(&Control::verifyOfflineApproval, std::optional<qel::QELStoredEvent>(),
                 std::string(), std::string(), std::string(),
                 [](std::int64_t, std::optional<std::string>) { say("sync-user"); });
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main() {
  // A stand-in waits for its validation as long as a test waits for anything: on a loaded test
  // run the service's caller checks may take longer than the programs' own two seconds.
  qel::QELXPCConnection::validationTimeout = std::chrono::seconds(60);
  auto notifier = std::make_shared<testing_support::RecordingNotifier>();
  notifier->setObserver([](const std::string& call) { say("notifier: " + call); });
  testing_support::NotifierEndpoint endpoint(notifier);

  auto connection = qel::QELXPCConnection::initClient(qel::QELXPCControlInterface::serviceId(),
                                                      /*privileged=*/true);
  connection->setRemoteInterface(qel::QELXPCControlInterface::controlInterface());
  connection->resume();
  auto control = connection->synchronousRemoteObjectProxy();
  if (!control) {
    say("invalidated");
    return 1;
  }
  say("connected");
  connection->setInvalidationHandler([] { say("connection ended"); });
  for (std::string line; std::getline(std::cin, line);) {
    const auto command = words(line);
    if (command.empty()) continue;
    if (!run(command, taskArguments(line), *control, endpoint) &&
        !answerWindow(command, line, *control, *notifier))
      say("unknown command " + command[0]);
  }
  connection->invalidate();
  return 0;
}
