// A client for the two-process tests. Arguments: the service name and a command:
//   version            prints the service's version
//   concurrent <n>     n threads each echo their own texts and check the answers
// Prints "error: <description>" and exits 1 when a call fails.
#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/config/xpc/RemoteXPCService.h"
#include "base/config/xpc/tests/XpcTestProtocol.h"

namespace {

using Service = zv::RemoteXPCService<XpcTestProtocol>;

int version(const Service& service) {
  auto result = service
                    .withValueCompletion<std::string>([](auto& proxy, auto completion) {
                      proxy.call(&XpcTestProtocol::reportVersion, completion);
                    })
                    .get();
  if (!result) {
    std::cout << "error: " << result.error().description << std::endl;
    return 1;
  }
  std::cout << *result << std::endl;
  return 0;
}

int concurrent(const Service& service, int threads) {
  std::atomic<int> wrong = 0;
  std::vector<std::thread> workers;
  for (int thread = 0; thread < threads; ++thread) {
    workers.emplace_back([&, thread] {
      for (int call = 0; call < 50; ++call) {
        const auto text = std::to_string(thread) + ":" + std::to_string(call);
        auto result = service
                          .withValueCompletion<std::string>([&](auto& proxy, auto completion) {
                            proxy.call(&XpcTestProtocol::echo, text, completion);
                          })
                          .get();
        if (!result || *result != text) ++wrong;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  std::cout << (wrong == 0 ? "ok" : "wrong " + std::to_string(wrong)) << std::endl;
  return wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const auto service = Service::connect(zv::MachServiceName(argv[1]));
  const std::string command = argv[2];
  if (command == "version") return version(service);
  if (command == "concurrent" && argc > 3) return concurrent(service, std::stoi(argv[3]));
  return 2;
}
