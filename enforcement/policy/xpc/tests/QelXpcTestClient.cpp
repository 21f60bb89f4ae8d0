// An enforcement-family client for the two-process tests. Arguments: the service name and a
// mode:
//   validate   connects with QELXPCConnection, then echoes through the validated proxy
//   raw        calls echo before and after connect, on a bare connection
#include <future>
#include <iostream>
#include <string>

#include "base/config/xpc/tests/XpcTestProtocol.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "enforcement/policy/xpc/QELXPCConnectionProtocol.h"

namespace {

// The promise is shared with the callback because an answer may come after the five seconds are
// over, when this function has already returned. An answer that comes before get_future is not
// lost, since the promise keeps it.
std::string echo(platform::XpcRemoteProxy proxy) {
  auto answer = std::make_shared<std::promise<std::string>>();
  proxy.call(&XpcTestProtocol::echo, std::string("hello"),
             [answer](std::string text) { answer->set_value(text); });
  auto future = answer->get_future();
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return "no answer";
  return future.get();
}

int validate(const std::string& name) {
  auto connection = qel::QELXPCConnection::initClient(name, true);
  connection->setRemoteInterface(platform::XpcInterface::of<XpcTestProtocol>());
  connection->setAcceptedHandler([] { std::cout << "accepted" << std::endl; });
  auto invalidated = std::make_shared<std::promise<void>>();
  // Set before resume, because a refused connection can be invalidated while resume is still
  // running.
  connection->setInvalidationHandler([invalidated] {
    std::cout << "invalidated" << std::endl;
    invalidated->set_value();
  });
  connection->resume();
  auto proxy = connection->synchronousRemoteObjectProxy();
  if (!proxy) {
    // Without this wait the program could exit before the handler has printed the line the test
    // expects.
    invalidated->get_future().wait_for(std::chrono::seconds(5));
    return 1;
  }
  std::string reply;
  // Capturing a local by reference relies on the synchronous proxy: the call returns after the
  // reply has run. If no reply came, an empty line is printed.
  proxy->call(&XpcTestProtocol::echo, std::string("hello"),
              [&](std::string text) { reply = text; });
  std::cout << reply << std::endl;
  return 0;
}

int raw(const std::string& name) {
  auto connection = platform::XpcConnection::toService(name, platform::XpcServiceScope::system);
  connection->setRemoteInterface(platform::XpcInterface::of<XpcTestProtocol>());
  connection->resume();
  auto before = std::make_shared<std::promise<std::string>>();
  // The error handler and the reply fill the same promise, so whichever comes ends the wait. It
  // has no limit of its own; the timeout in the test's runClient bounds it.
  connection
      ->remoteObjectProxy(
          [before](const platform::XpcError& error) { before->set_value(error.description); })
      .call(&XpcTestProtocol::echo, std::string("hello"),
            [before](std::string text) { before->set_value(text); });
  std::cout << "before: " << before->get_future().get() << std::endl;
  // The remote interface has to follow what the server exports at each stage: the connection
  // protocol until connect is answered, the test protocol afterwards.
  connection->setRemoteInterface(platform::XpcInterface::of<qel::QELXPCConnectionProtocol>());
  std::promise<void> validated;
  connection->remoteObjectProxy(nullptr).call(&qel::QELXPCConnectionProtocol::connect,
                                              [&] { validated.set_value(); });
  validated.get_future().wait();
  connection->setRemoteInterface(platform::XpcInterface::of<XpcTestProtocol>());
  std::cout << "after: " << echo(connection->remoteObjectProxy(nullptr)) << std::endl;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Status 2 marks wrong usage, apart from the 1 that validate returns for a refused connection.
  if (argc < 3) return 2;
  const std::string mode = argv[2];
  if (mode == "validate") return validate(argv[1]);
  if (mode == "raw") return raw(argv[1]);
  return 2;
}
