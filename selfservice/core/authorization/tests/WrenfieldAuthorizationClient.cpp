// The self-service application's authorization as a program of its own, for the test against
// the real core daemon. Arguments: <server URL>. It asks for the right, taking
// each try's name and password from two lines of standard input (end of input cancels), and
// with the grant sets the server URL through the core daemon on a connection of its own. It
// prints "granted" and then "setUrl <0|1>", or "error <status or code>". Tests run it as another
// user through a set-group-id copy, as the agent's user programs are installed.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <iostream>
#include <string>

#include "selfservice/core/authorization/Authorizer.h"

namespace {

// Two lines a try.
class StandardInputPrompt : public wrenfield::CredentialPrompt {
 public:
  void ask(const Request&, Answer answer) override {
    std::string user, password;
    if (!std::getline(std::cin, user) || !std::getline(std::cin, password))
      return answer(std::nullopt);
    answer(wrenfield::Credentials(std::move(user), std::move(password)));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: wrenfield_authorization_client <server URL>\n";
    return 2;
  }
  const std::string url = argv[1];
  asio::io_context main;
  auto work = asio::make_work_guard(main);
  auto authorizer =
      wrenfield::Authorizer::create(main.get_executor(), std::make_shared<StandardInputPrompt>());
  const auto finish = [&](const std::string& line) {
    std::cout << line << std::endl;
    work.reset();
  };
  authorizer->authorize([&](wrenfield::AuthorizationOutcome outcome) {
    if (!outcome) {
      const auto status = outcome.error().status();
      return finish("error " + (status ? std::to_string(*status) : outcome.error().description()));
    }
    std::cout << "granted" << std::endl;
    wrenfield::CoreDaemonClient(main.get_executor())
        .call<bool>(
            authorizer->token(),
            [url](auto& proxy, platform::XpcReply<bool> reply) {
              proxy.call(&zv::CoreXPCProtocol::setUrl, std::optional<std::string>(url),
                         std::optional<std::string>(), reply);
            },
            [&](zv::XPCResult<bool> done) {
              finish(done ? "setUrl " + std::to_string(*done ? 1 : 0)
                          : "error " + std::to_string(done.error().code));
            });
  });
  main.run();
  return 0;
}
