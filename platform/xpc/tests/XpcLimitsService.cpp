// A service process for the descriptor tests. Arguments: the service name and the descriptor
// limit it runs under. Serves Counter to every caller, logs on standard error, prints "ready"
// once it listens and ends when its standard input closes.
#include <sys/resource.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "platform/log/LogSystem.h"
#include "platform/log/linux/StreamLogSink.h"
#include "platform/xpc/XpcLimits.h"
#include "platform/xpc/XpcListener.h"
#include "platform/xpc/tests/CountingService.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  platform::LogSystem::addSink(std::make_shared<platform::StreamLogSink>(STDERR_FILENO));
  const rlim_t descriptors = std::stoul(argv[2]);
  const rlimit limit{descriptors, descriptors};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  platform::XpcLimits limits;
  limits.connectionsPerUser = 100000;  // only the descriptors bound this service
  limits.acceptRetryPause = std::chrono::milliseconds(20);
  platform::XpcLimits::set(limits);
  auto service = std::make_shared<CountingService>();
  auto listener = platform::XpcListener::forService(argv[1], platform::XpcServiceScope::system);
  listener->setDelegate([&](const std::shared_ptr<platform::XpcConnection>& connection) {
    connection->setExportedObject(platform::XpcExportedObject::of<Counter>(service));
    connection->resume();
    return true;
  });
  if (!listener->resume()) return 4;
  std::cout << "ready" << std::endl;
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  listener->invalidate();
  return 0;
}
