// A daemon-family service process for the two-process tests: serves the test protocol on the
// service named by its argument, prints "ready" once it listens, and stops when its standard
// input ends.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "base/config/xpc/Daemon.h"
#include "base/config/xpc/tests/XpcTestService.h"
#include "platform/log/LogSystem.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  platform::LogSystem::setDefaultMinimumLevel(platform::LogLevel::Debug);
  platform::LogSystem::setUpProgram({"xpc_test_daemon", false, true});
  auto service = std::make_unique<zv::XPCService>(zv::MachServiceName(argv[1]),
                                                  std::make_shared<XpcTestService>("1.2.3"),
                                                  zv::defaultRequirement());
  zv::Daemon daemon(std::move(service));
  if (!daemon.start()) return 1;
  std::cout << "ready" << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  daemon.stop();
}
