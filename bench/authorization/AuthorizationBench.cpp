// Managed rights decided through the authorization host and plug-in against a bare relay, in one
// run of alternating rounds. Each evaluation: this process asks for a right on a fresh
// connection, as zvauthorize does, and the time runs until the answer. Ours: zvauthhost finds
// the right's definition in the rights database (a wildcard that names the plug-in's mechanism),
// the plug-in identifies this process and asks the fake enforcement service,
// evaluateRight:pid:reply: over a fresh validated control connection; the fake answers yes. The
// baseline: a bare relay on the same IPC layer that asks the fake the same question the same
// way. Every right of a round is new, so none is answered from the plug-in's store of answers;
// the replayed case (the same right asked again by the same process, answered from the store)
// is timed and reported apart. Needs root (the caller checks trust only root-owned files);
// prints the figures.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "authhost/AuthorizationHostProtocol.h"
#include "bench/support/BenchArguments.h"
#include "bench/support/LoadAverage.h"
#include "bench/support/Series.h"
#include "platform/authorization/linux/PlistAuthorizationDatabase.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/root/SystemRoot.h"
#include "platform/xpc/XpcConnection.h"
#include "platform/xpc/XpcRemoteProxy.h"
#include "testing/fakeqeld/FakeQeld.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/TestRoot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Host = zv::AuthorizationHostProtocol;

constexpr const char* kRelayService = "com.velmora.authorization-bench-relay";
constexpr const char* kRightsPrefix = "com.example.bench.";

// The requester is never asked: the rights need no name or password.
class SilentRequester final : public zv::AuthorizationRequesterProtocol {
  void credentialsForPrompt(std::string,
                            platform::XpcReply<bool, std::string, std::string> reply) override {
    reply(false, {}, {});
  }
};

// One right asked on a fresh connection to the service, as zvauthorize asks it.
std::int64_t ask(const std::string& service, const std::string& right) {
  auto connection = platform::XpcConnection::toService(service, platform::XpcServiceScope::system);
  connection->setRemoteInterface(platform::XpcInterface::of<Host>());
  connection->setExportedObject(platform::XpcExportedObject::of<zv::AuthorizationRequesterProtocol>(
      std::make_shared<SilentRequester>()));
  connection->resume();
  std::int64_t status = Host::kError;
  auto proxy = connection->synchronousRemoteObjectProxy([](const platform::XpcError&) {});
  proxy.call(&Host::authorizeRight, right, std::optional<std::string>(),
             [&](std::int64_t answer) { status = answer; });
  connection->invalidateAndWait();
  return status;
}

// Seconds until a granted answer; anything else ends the bench.
double timeGranted(const std::string& service, const std::string& right) {
  std::int64_t status = Host::kError;
  const double seconds = bench::secondsOf([&] { status = ask(service, right); });
  if (status != Host::kGranted)
    throw std::runtime_error(fmt::format("{} answered {} for {}", service, status, right));
  return seconds;
}

bool waitForSocket(const testing_support::TestRoot& root, const std::string& service) {
  const auto socket = root / platform::SystemRoot::kSocketFolder / service;
  for (int i = 0; i < 2000 && !fs::exists(socket); ++i) std::this_thread::sleep_for(10ms);
  return fs::exists(socket);
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = bench::readBenchArguments(
      argc, argv, "authorization_bench",
      "Managed rights decided by zvauthhost with the authorization plug-in against a bare relay "
      "doing the same two hops on the same IPC layer, alternating (root only).",
      {{"rights", "distinct managed rights per round", 1000}, {"rounds", "rounds", 3}});
  const int rights = static_cast<int>(arguments.numbers[0]);
  const int rounds = static_cast<int>(arguments.numbers[1]);
  if (auto why = testing_support::whyCallerCheckCannotRun()) {
    std::cout << "skipped: " << *why << "\n";
    return 0;
  }
  testing_support::TestRoot root;
  const auto trusted = root / std::string(platform::CodeRequirement::kTrustedProgramsFile);
  testing_support::writeFile(trusted, fs::read_symlink("/proc/self/exe").string() + "\n" +
                                          ZV_AUTHHOST + "\n" + ZV_BENCH_RELAY + "\n");
  ::chmod(trusted.c_str(), 0644);
  const auto plugins = root / std::string(platform::SystemRoot::kInstallFolder) / "authorization";
  fs::create_directories(plugins);
  fs::copy_file(ZV_AUTH_PLUGIN, plugins / "QelAuthPlugin.so");
  ::chmod((plugins / "QelAuthPlugin.so").c_str(), 0755);
  platform::PlistAuthorizationDatabase database(root /
                                                platform::PlistAuthorizationDatabase::kLogicalPath);
  database.rightSet(kRightsPrefix,
                    {{"class", "evaluate-mechanisms"},
                     {"mechanisms", platform::PlistValue::Array{"QelAuthPlugin:Evaluate"}}});

  auto qeld = testing_support::FakeQeld::serve();
  if (!qeld) {
    std::cerr << "the fake control service could not start\n";
    return 1;
  }
  qeld->rightsManaged = true;
  const std::vector<std::string> environment = {"ZV_ROOT=" + root.path().string()};
  testing_support::ChildProcess host({ZV_AUTHHOST}, environment);
  testing_support::ChildProcess relay({ZV_BENCH_RELAY}, environment);
  if (!waitForSocket(root, std::string(Host::kServiceName)) ||
      !waitForSocket(root, kRelayService)) {
    std::cerr << "zvauthhost or the relay did not start\n"
              << host.standardError() << relay.standardError();
    return 1;
  }

  const std::string ours(Host::kServiceName);
  bench::Series oursLatency, replayedLatency, bareLatency, roundRatio, replayedRatio;
  try {
    for (int i = 0; i < 20; ++i) {  // warm both paths
      const auto right = fmt::format("{}warm.{}", kRightsPrefix, i);
      timeGranted(ours, right);
      timeGranted(kRelayService, right);
    }
    for (int round = 0; round < rounds; ++round) {
      bench::Series oursRound, replayedRound, bareRound;
      for (int i = 0; i < rights; ++i) {
        const auto right = fmt::format("{}round{}.right{}", kRightsPrefix, round, i);
        oursRound.add(timeGranted(ours, right));
        bareRound.add(timeGranted(kRelayService, right));
        replayedRound.add(timeGranted(ours, right));
      }
      for (double v : oursRound.values) oursLatency.add(v);
      for (double v : replayedRound.values) replayedLatency.add(v);
      for (double v : bareRound.values) bareLatency.add(v);
      roundRatio.add(oursRound.median() / bareRound.median());
      replayedRatio.add(replayedRound.median() / bareRound.median());
    }
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n" << host.standardError();
    qeld->stop();
    return 1;
  }
  const auto questions = [&] {
    const auto calls = qeld->calls();
    return std::count_if(calls.begin(), calls.end(), [](const std::string& call) {
      return call.starts_with("evaluateRight:");
    });
  }();
  const auto ms = [](double seconds) { return seconds * 1000; };
  std::cout << fmt::format(
      "managed rights: {} rounds of {} distinct rights, alternating; qeld was asked {} times\n"
      "ours      median {:.3f} ms  p99 {:.3f} ms  min {:.3f} ms\n"
      "bare      median {:.3f} ms  p99 {:.3f} ms  min {:.3f} ms\n"
      "replayed  median {:.3f} ms  p99 {:.3f} ms  min {:.3f} ms\n"
      "ratio of medians {:.2f} (per round: min {:.2f}, median {:.2f}; goal at most 1.5); "
      "p99 ratio {:.2f}\n"
      "replayed against bare: ratio of medians {:.2f} (per round: min {:.2f}, median {:.2f})\n"
      "load average {}\n",
      rounds, rights, questions, ms(oursLatency.median()), ms(oursLatency.quantile(0.99)),
      ms(oursLatency.min()), ms(bareLatency.median()), ms(bareLatency.quantile(0.99)),
      ms(bareLatency.min()), ms(replayedLatency.median()), ms(replayedLatency.quantile(0.99)),
      ms(replayedLatency.min()), oursLatency.median() / bareLatency.median(), roundRatio.min(),
      roundRatio.median(), oursLatency.quantile(0.99) / bareLatency.quantile(0.99),
      replayedLatency.median() / bareLatency.median(), replayedRatio.min(), replayedRatio.median(),
      bench::loadAverage());
  qeld->stop();
  return 0;
}
