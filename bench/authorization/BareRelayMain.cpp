// The authorization bench's baseline relay: serves the authorization host's protocol under its
// own name and answers each right by asking the enforcement service's control service,
// evaluateRight:pid:reply: over a fresh validated connection, for the peer's pid, as the
// plug-in does; nothing else (no rights database, no plug-in). Runs until killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "authhost/AuthorizationHostProtocol.h"
#include "enforcement/policy/xpc/QELDaemonControlXPC.h"
#include "enforcement/policy/xpc/QELXPCConnection.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "platform/process/ProgramCommandLine.h"
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcListener.h"

namespace {

using Host = zv::AuthorizationHostProtocol;
constexpr const char* kServiceName = "com.velmora.authorization-bench-relay";

bool askQeld(const std::string& right, pid_t pid) {
  auto control = qel::QELXPCConnection::initClient(qel::QELXPCControlInterface::serviceId(), true);
  if (!control) return false;
  control->setRemoteInterface(qel::QELXPCControlInterface::controlInterface());
  if (!control->resume()) return false;
  auto proxy = control->remoteObjectProxy();
  if (!proxy) return false;
  auto answer = std::make_shared<std::promise<bool>>();
  auto managed = answer->get_future();
  proxy->call(&qel::QELDaemonControlXPC::evaluateRight, right, std::int32_t{pid},
              [answer](bool value) { answer->set_value(value); });
  const bool answered = managed.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const bool result = answered && managed.get();
  control->invalidate();
  return result;
}

class Relay final : public Host {
 public:
  void authorizeRight(std::string right, std::optional<std::string>,
                      platform::XpcReply<std::int64_t> reply) override {
    auto connection = platform::XpcConnection::current();
    if (!connection || !connection->peerCredentials()) return reply(Host::kError);
    const pid_t pid = connection->peerCredentials()->pid;
    // The question blocks until qeld answers: off the connection's thread, as in the host.
    std::thread([right = std::move(right), pid, reply] {
      reply(askQeld(right, pid) ? Host::kGranted : Host::kDenied);
    }).detach();
  }
};

}  // namespace

int main(int argc, char** argv) {
  platform::ProgramCommandLine::flags(
      argc, argv,
      {.program = "authorization_bench_relay",
       .description = "The authorization bench's baseline: serves the authorization host's "
                      "protocol as com.velmora.authorization-bench-relay and asks qeld for each "
                      "right, nothing else. authorization_bench starts it; it takes no "
                      "arguments and runs until killed."});
  auto listener =
      platform::XpcListener::forService(kServiceName, platform::XpcServiceScope::system);
  listener->setDelegate([](const std::shared_ptr<platform::XpcConnection>& connection) {
    connection->setRemoteInterface(
        platform::XpcInterface::of<zv::AuthorizationRequesterProtocol>());
    connection->setExportedObject(platform::XpcExportedObject::of<Host>(std::make_shared<Relay>()));
    connection->resume();
    return true;
  });
  if (auto started = listener->resume(); !started) {
    std::fprintf(stderr, "authorization_bench_relay: %s\n", started.error().description.c_str());
    return 1;
  }
  for (;;) ::pause();
}
