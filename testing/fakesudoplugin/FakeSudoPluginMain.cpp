// A scripted sudo plug-in: connects to the enforcement service's control service and makes the
// calls named on its standard input, one a line. It describes a command as sudo's plug-in does:
// the decision buffer holds the command's path, its arguments joined by "\n", the name "sudo"
// and, as pid, its own pid plus the reserved sudo offset. It prints "connected" or
// "invalidated" first, then a line for each answer:
//
//   evaluate <path> [argument...]   "evaluate <answer> <event|none> <evaluationErrorCode|->"
//   evaluate-as <pid> <path>        the same with another pid in the buffer
//   await                           "await <answer|nil>" once the answer comes
//   approval                        "approval <answer>" once the answer comes
//   cancel                          the last command's wait
//   run [program [argument...]]     starts the last command (or the program) as a child:
//                                   "child <pid>", then "exited <status>" or "signalled <n>"
//   is-valid <user> <item>          "is-valid <0|1>"
//   validate <user> <item> <sec>    (no answer)
//   invalidate <user>               (no answer)
//   sync                            "sync" once every earlier call was served
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "enforcement/policy/xpc/QELDaemonControlXPC.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "testing/support/ToolLines.h"

namespace {

using testing_support::say;
using testing_support::words;

void copyText(const std::string& text, char* field, std::size_t size) {
  std::strncpy(field, text.c_str(), size - 1);
  field[size - 1] = '\0';
}

using Control = qel::QELDaemonControlXPC;

struct Plugin {
  platform::XpcRemoteProxy& control;
  // For the calls whose answer the script needs before its next line, as sudo does.
  platform::XpcRemoteProxy& synchronous;
  // The last command asked about, and the event the service gave back for it.
  std::mutex mutex;
  std::vector<std::string> command;
  qel::QELStoredEvent event;

  qel::QELStoredEvent lastEvent() {
    std::lock_guard lock(mutex);
    return event;
  }

  void evaluate(std::int32_t pid, std::vector<std::string> arguments) {
    {
      std::lock_guard lock(mutex);
      command = arguments;
    }
    qel::DecisionMessage message;
    message.type = qel::DecisionMessage::kTypeEvaluate;
    message.pid = pid;
    message.ppid = ::getppid();
    // The user who ran sudo.
    message.euid = ::getuid();
    message.egid = ::getgid();
    std::string joined;
    for (const auto& argument : arguments) joined += (joined.empty() ? "" : "\n") + argument;
    copyText(arguments.empty() ? "" : arguments[0], message.path, sizeof message.path);
    copyText(joined, message.arguments, sizeof message.arguments);
    copyText("sudo", message.procName, sizeof message.procName);
    synchronous.call(
        &Control::evaluateSudoCommand, std::optional<qel::DecisionMessage>(message),
        [this, pid, arguments](std::int64_t answer, std::optional<qel::QELStoredEvent> e) {
          std::string code = "-";
          if (e && e->sudoPluginInfo)
            if (const auto found = e->sudoPluginInfo->find("evaluationErrorCode");
                found != e->sudoPluginInfo->end())
              if (const auto* number = std::get_if<std::int64_t>(&found->second))
                code = std::to_string(*number);
          say("evaluate " + std::to_string(answer) + " " + (e ? "event" : "none") + " " + code);
          std::lock_guard lock(mutex);
          event = e.value_or(qel::QELStoredEvent());
          if (!event.pid) event.pid = pid;
          if (!event.filePath && !arguments.empty()) event.filePath = arguments[0];
        });
  }

  void run(std::vector<std::string> arguments) {
    if (arguments.empty()) {
      std::lock_guard lock(mutex);
      arguments = command;
    }
    if (arguments.empty()) {
      say("run nothing");
      return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      std::vector<char*> argv;
      for (auto& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (child < 0) {
      say("run failed");
      return;
    }
    say("child " + std::to_string(child));
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status))
      say("exited " + std::to_string(WEXITSTATUS(status)));
    else
      say("signalled " + std::to_string(WTERMSIG(status)));
  }
};

}  // namespace

int main() {
  // A stand-in waits for its validation as long as a test waits for anything: on a loaded test
  // run the service's caller checks may take longer than the programs' own two seconds.
  qel::QELXPCConnection::validationTimeout = std::chrono::seconds(60);
  auto connection = qel::QELXPCConnection::initClient(qel::QELXPCControlInterface::serviceId(),
                                                      /*privileged=*/true);
  connection->setRemoteInterface(qel::QELXPCControlInterface::controlInterface());
  connection->resume();
  // Waits must not hold the script: the calls that wait go without waiting for their answer, and
  // calls of one connection are served in order.
  auto control = connection->remoteObjectProxy();
  auto synchronous = connection->synchronousRemoteObjectProxy();
  if (!control || !synchronous) {
    say("invalidated");
    return 1;
  }
  say("connected");
  connection->setInvalidationHandler([] { say("connection ended"); });
  Plugin plugin{*control, *synchronous};
  const auto ownPid = qel::sudoSubprocessPid(::getpid());
  for (std::string line; std::getline(std::cin, line);) {
    auto command = words(line);
    if (command.empty()) continue;
    const auto name = command[0];
    command.erase(command.begin());
    const auto argument = [&](std::size_t index) {
      return index < command.size() ? command[index] : std::string();
    };
    if (name == "evaluate") {
      plugin.evaluate(ownPid, command);
    } else if (name == "evaluate-as") {
      const auto pid = std::stoi(argument(0));
      command.erase(command.begin());
      plugin.evaluate(pid, command);
    } else if (name == "await") {
      control->call(&Control::awaitSudoCommandAdvancedMessageApproval,
                    std::optional<qel::QELStoredEvent>(plugin.lastEvent()),
                    [](std::optional<std::int64_t> answer) {
                      say("await " + (answer ? std::to_string(*answer) : std::string("nil")));
                    });
    } else if (name == "approval") {
      control->call(&Control::evaluateSudoCommandApproval,
                    std::optional<qel::QELStoredEvent>(plugin.lastEvent()),
                    [](std::int64_t answer) { say("approval " + std::to_string(answer)); });
    } else if (name == "cancel") {
      control->call(&Control::cancelSudoCommandApproval,
                    std::optional<qel::QELStoredEvent>(plugin.lastEvent()));
    } else if (name == "run") {
      plugin.run(command);
    } else if (name == "is-valid") {
      control->call(&Control::isSudoUser, argument(0), argument(1),
                    [](bool valid) { say(std::string("is-valid ") + (valid ? "1" : "0")); });
    } else if (name == "validate") {
      control->call(&Control::validateSudoUser, argument(0), argument(1), std::stod(argument(2)));
    } else if (name == "invalidate") {
      control->call(&Control::invalidateSudoUser, argument(0));
    } else if (name == "sync") {
      control->call(&Control::isSudoUser, std::string("nobody"), std::string("none"),
                    [](bool) { say("sync"); });
    } else {
      say("unknown command " + name);
    }
  }
  connection->invalidate();
  return 0;
}
