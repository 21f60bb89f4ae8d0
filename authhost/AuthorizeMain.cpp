// zvauthorize: asks the authorization host for one right for this process, answering its
// questions for a name and password from the terminal (without echo for the password), or,
// without a terminal, from two lines of standard input.
//
//   zvauthorize <right> [--prompt TEXT]
//
// Exit status: 0 granted, 1 denied, 2 cancelled, 3 the host could not be asked.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agentctl/frame/TerminalPrompt.h"
#include "authhost/AuthorizationHostProtocol.h"
#include "platform/process/ProgramCommandLine.h"
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcRemoteProxy.h"

namespace {

using zv::AuthorizationHostProtocol;

const platform::ProgramUsage kUsage{
    .program = "zvauthorize",
    .synopsis = "<right> [--prompt TEXT]",
    .description =
        "Asks the authorization host (zvauthhost) for the right for this process. Where the "
        "right asks for a name and password, they are read from the terminal, the password "
        "without echo, or from two lines of standard input. Exit status: 0 granted, 1 denied, "
        "2 cancelled, 3 the host could not be asked.",
    .options = {{"--prompt TEXT", "what the host shows when it asks for a name and password"}}};

std::optional<std::string> lineOfStandardInput() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  return line;
}

// Whether a question of the host still waits for what is typed, and whether the host has
// answered, in which case no question starts any more.
struct Questions {
  std::mutex mutex;
  bool asking = false;
  bool answered = false;
};
Questions questions;

// Asks on a thread of its own: while a question waits for what is typed, the connection must
// still take the host's answer, which may come first (the host's time limit).
class Requester final : public zv::AuthorizationRequesterProtocol {
 public:
  void credentialsForPrompt(std::string prompt,
                            platform::XpcReply<bool, std::string, std::string> reply) override {
    {
      std::lock_guard lock(questions.mutex);
      if (questions.answered) return reply(false, {}, {});
      questions.asking = true;
    }
    std::thread([prompt = std::move(prompt), reply] { ask(prompt, reply); }).detach();
  }

 private:
  static void ask(const std::string& prompt,
                  const platform::XpcReply<bool, std::string, std::string>& reply) {
    std::optional<std::string> name, password;
    if (auto terminal = zv::agentctl::TerminalPrompt::open()) {
      terminal->say(prompt);
      name = terminal->ask("Name: ", true);
      if (name) password = terminal->ask("Password: ", false);
    } else {
      std::fprintf(stderr, "%s\n", prompt.c_str());
      name = lineOfStandardInput();
      if (name) password = lineOfStandardInput();
    }
    if (name && password) {
      reply(true, std::move(*name), *password);
      password->assign(password->size(), '\0');
    } else {
      reply(false, {}, {});
    }
    // Last: once it is false, nothing of the question runs any more.
    std::lock_guard lock(questions.mutex);
    questions.asking = false;
  }
};

// The terminal's settings before any question, to give back its echo if the process ends during
// a question for a password.
struct TerminalState {
  int fd = -1;
  termios settings{};
  bool saved = false;

  TerminalState() {
    fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    saved = fd >= 0 && ::tcgetattr(fd, &settings) == 0;
  }
  void restore() const {
    if (!saved) return;
    ::tcsetattr(fd, TCSAFLUSH, &settings);
    (void)!::write(fd, "\n", 1);
  }
};

}  // namespace

int main(int argc, char** argv) {
  platform::ProgramCommandLine::answerHelpAndVersion(argc, argv, kUsage);
  std::optional<std::string> right, prompt;
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    if (argument == "--prompt" && index + 1 < argc) {
      prompt = argv[++index];
    } else if (argument.starts_with("--prompt=")) {
      prompt = argument.substr(std::string_view("--prompt=").size());
    } else if (argument.starts_with("-") || right) {
      platform::ProgramCommandLine::refuse(kUsage, "unexpected argument " + argument);
    } else {
      right = argument;
    }
  }
  if (!right || right->empty()) platform::ProgramCommandLine::refuse(kUsage, "no right given");
  if (right->size() > AuthorizationHostProtocol::kMaximumText ||
      (prompt && prompt->size() > AuthorizationHostProtocol::kMaximumText))
    platform::ProgramCommandLine::refuse(kUsage,
                                         "the right and the prompt take at most 4096 bytes");

  const TerminalState terminal;
  auto connection = platform::XpcConnection::toService(
      std::string(AuthorizationHostProtocol::kServiceName), platform::XpcServiceScope::system);
  connection->setRemoteInterface(platform::XpcInterface::of<AuthorizationHostProtocol>());
  connection->setExportedObject(platform::XpcExportedObject::of<zv::AuthorizationRequesterProtocol>(
      std::make_shared<Requester>()));
  connection->resume();
  std::int64_t status = AuthorizationHostProtocol::kError;
  std::string failure;
  auto proxy = connection->synchronousRemoteObjectProxy(
      [&](const platform::XpcError& error) { failure = error.description; });
  proxy.call(&AuthorizationHostProtocol::authorizeRight, *right, prompt,
             [&](std::int64_t answer) { status = answer; });
  bool asking = false;
  {
    std::lock_guard lock(questions.mutex);
    questions.answered = true;
    asking = questions.asking;
  }
  if (asking) {
    // The host has decided (its time limit ran out) while its question still waits for what is
    // typed, which nobody needs any more: the process ends now, without waiting for it.
    connection->invalidate();
    terminal.restore();
    std::fprintf(stderr, "zvauthorize: the authorization host answered before the question\n");
    // Not fflush(nullptr): the question's thread holds standard input's lock while it reads.
    std::fflush(stdout);
    std::_Exit(status >= AuthorizationHostProtocol::kGranted &&
                       status <= AuthorizationHostProtocol::kError
                   ? static_cast<int>(status)
                   : static_cast<int>(AuthorizationHostProtocol::kError));
  }
  connection->invalidateAndWait();
  if (!failure.empty()) {
    std::fprintf(stderr, "zvauthorize: the authorization host cannot be asked: %s\n",
                 failure.c_str());
    return static_cast<int>(AuthorizationHostProtocol::kError);
  }
  if (status < AuthorizationHostProtocol::kGranted || status > AuthorizationHostProtocol::kError)
    status = AuthorizationHostProtocol::kError;
  return static_cast<int>(status);
}
