// A peer of a notifier listener, as the enforcement service is to the authorization plug-in's:
// it connects to the endpoint it inherits as descriptor 3, validates, and sends one late answer,
// `helperCallback:` with the response given as its argument. It prints "validated" and exits 0
// once the answer is written, or prints "refused" and exits 1 when the listener does not let it
// in.
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "enforcement/policy/xpc/QELNotifierXPC.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "testing/support/ToolLines.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qel_notifier_peer <response> (endpoint on descriptor 3)\n";
    return 2;
  }
  const std::int64_t response = std::strtoll(argv[1], nullptr, 10);
  auto connection =
      qel::QELXPCConnection::initClient(platform::XpcEndpoint(platform::UniqueFd(3)));
  if (!connection) {
    testing_support::say("refused");
    return 1;
  }
  connection->setRemoteInterface(qel::QELXPCNotifierInterface::notifierInterface());
  auto proxy = connection->resume() ? connection->synchronousRemoteObjectProxy() : std::nullopt;
  if (!proxy) {
    testing_support::say("refused");
    return 1;
  }
  qel::QELStoredEvent event;
  event.response = response;
  proxy->call(&qel::QELNotifierXPC::helperCallback, event);
  connection->invalidate();
  testing_support::say("validated");
  return 0;
}
