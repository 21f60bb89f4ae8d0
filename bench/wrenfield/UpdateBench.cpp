// One update of the self-service application's agent state (the count, then the nine summary
// calls at once, each on a connection of its own, gathered and merged on the main executor)
// against a bare client making the same ten calls the same way, and against one count and one
// summaries call made one after the other (about two exchanges), all on the same stand-in core
// daemon answering each call after 20 ms with 2,000 summaries per kind. Alternating rounds.
#include <fmt/format.h>
#include <sys/stat.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/config/names/Constants.h"
#include "bench/support/BenchArguments.h"
#include "bench/support/Series.h"
#include "selfservice/core/state/AgentInfo.h"
#include "testing/fakecore/FakeCoreDaemon.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace {

using namespace std::chrono_literals;
using Core = zv::RemoteXPCService<zv::CoreXPCProtocol>;
using Summaries = std::vector<zv::ClientItemSummary>;

std::optional<zv::Uuid> subtypeOf(const zv::ClientItemType& kind) {
  if (!kind.policyType()) return std::nullopt;
  return kind.policyType()->id();
}

std::future<zv::XPCResult<std::int64_t>> count() {
  return Core::connect(zv::MachServiceName::core())
      .withValueCompletion<std::int64_t>([](auto& proxy, auto reply) {
        proxy.call(&zv::CoreXPCProtocol::applicablePolicyCount, reply);
      });
}

std::future<zv::XPCResult<Summaries>> summaries(const zv::ClientItemType& kind) {
  return Core::connect(zv::MachServiceName::core())
      .withValueCompletion<Summaries>([&](auto& proxy, auto reply) {
        proxy.call(&zv::CoreXPCProtocol::clientItemSummaries, kind.id(), subtypeOf(kind), reply);
      });
}

// The bare client: the count, then the nine calls at once; seconds.
double bareUpdate() {
  return bench::secondsOf([] {
    if (!count().get()) throw std::runtime_error("the count failed");
    std::vector<std::future<zv::XPCResult<Summaries>>> calls;
    for (const auto& kind : zv::ClientItemType::allCases()) calls.push_back(summaries(kind));
    for (auto& call : calls)
      if (!call.get()) throw std::runtime_error("a summaries call failed");
  });
}

double twoExchanges() {
  return bench::secondsOf([] {
    if (!count().get() || !summaries(zv::ClientItemType::clientCommand()).get())
      throw std::runtime_error("a call failed");
  });
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = bench::readBenchArguments(
      argc, argv, "wrenfield_update_bench",
      "One update of the self-service application's agent state against a bare client making "
      "the same ten calls, and against two exchanges, on a stand-in core daemon (20 ms a reply, "
      "2,000 summaries a kind), alternating rounds (root only).",
      {{"rounds", "alternating rounds", 8}, {"updates", "updates of each per round", 5}});
  const int rounds = static_cast<int>(arguments.numbers[0]);
  const int perRound = static_cast<int>(arguments.numbers[1]);
  if (::geteuid() != 0) {
    std::cout << "skipped: the core daemon's socket folder of a test root needs root\n";
    return 0;
  }
  testing_support::TestRoot root;
  testing_support::FakeCoreDaemon::Script script;
  script.delay = 20ms;
  script.applicablePolicyCount = 12;
  for (const auto& kind : zv::ClientItemType::allCases()) {
    Summaries list;
    for (int number = 0; number < 2000; ++number)
      list.emplace_back(*zv::Uuid::parse(fmt::format("0E0A0052-0000-4000-8000-{:012}", number)),
                        fmt::format("{} {}", kind.name(), number), std::chrono::system_clock::now(),
                        zv::ClientItemSummary::Status::Summary);
    const auto subtype = subtypeOf(kind);
    script.summaries[kind.id().uuidString()][subtype ? subtype->uuidString() : ""] =
        std::move(list);
  }
  testing_support::FakeCoreDaemon core(script);
  if (!core.start()) {
    std::cerr << "the stand-in core daemon could not start\n";
    return 1;
  }

  const auto file = root / zv::Constants::File::agentConfiguration;
  std::filesystem::create_directories(file.parent_path());
  int written = 0;
  const auto save = [&] {
    testing_support::writeFile(
        file.string() + ".saving",
        nlohmann::json{{"baseUrl", fmt::format("https://{}.example/", ++written)}}.dump());
    std::filesystem::rename(file.string() + ".saving", file);
  };
  save();

  asio::io_context main;
  auto work = asio::make_work_guard(main);
  std::thread mainThread([&] { main.run(); });
  wrenfield::AgentInfoOptions options;
  options.watcher = {5ms, 5ms};
  auto info = wrenfield::AgentInfo::create(main.get_executor(), options);

  // An update runs from the configuration's change to the summaries' change.
  std::mutex mutex;
  std::condition_variable finished;
  bench::Clock::time_point started;
  std::optional<double> lastUpdate;
  int done = 0;
  std::vector<zv::PropertyObservation> observations;
  std::promise<void> ready;
  asio::post(main, [&] {
    observations.push_back(info->agentConfiguration.observe([&](const auto&, const auto&) {
      std::lock_guard lock(mutex);
      started = bench::Clock::now();
    }));
    observations.push_back(info->clientItemSummaries.observe([&](const auto&, const auto&) {
      {
        std::lock_guard lock(mutex);
        lastUpdate = std::chrono::duration<double>(bench::Clock::now() - started).count();
        ++done;
      }
      finished.notify_all();
    }));
    info->load();
    ready.set_value();
  });
  ready.get_future().get();
  // The start's two reads.
  const auto awaitUpdates = [&](int count) {
    std::unique_lock lock(mutex);
    if (!finished.wait_for(lock, 30s, [&] { return done >= count; }))
      throw std::runtime_error("no update within 30 s");
    return *lastUpdate;
  };
  awaitUpdates(2);
  std::this_thread::sleep_for(200ms);
  const auto update = [&] {
    int target = 0;
    {
      std::lock_guard lock(mutex);
      target = done + 1;
    }
    save();
    const auto seconds = awaitUpdates(target);
    // The watcher's pause after the event, before the next save.
    std::this_thread::sleep_for(30ms);
    return seconds;
  };

  bench::Series ours, bare, two, ratioBare, ratioTwo;
  for (int round = 0; round < rounds; ++round) {
    bench::Series oursRound, bareRound, twoRound;
    for (int i = 0; i < perRound; ++i) {
      oursRound.add(update());
      bareRound.add(bareUpdate());
      twoRound.add(twoExchanges());
    }
    for (double v : oursRound.values) ours.add(v);
    for (double v : bareRound.values) bare.add(v);
    for (double v : twoRound.values) two.add(v);
    ratioBare.add(oursRound.median() / bareRound.median());
    ratioTwo.add(oursRound.median() / twoRound.median());
  }
  const auto ms = [](double seconds) { return seconds * 1000; };
  std::cout << fmt::format(
      "updates: {} of each, alternating ({} rounds), 20 ms a reply, 2,000 summaries a kind\n"
      "update          median {:.1f} ms  min {:.1f} ms  max {:.1f} ms\n"
      "bare ten calls  median {:.1f} ms  min {:.1f} ms  max {:.1f} ms\n"
      "two exchanges   median {:.1f} ms  min {:.1f} ms  max {:.1f} ms\n"
      "update / bare: ratio of medians {:.2f} (per round: min {:.2f}, median {:.2f}, max {:.2f})\n"
      "update / two exchanges: ratio of medians {:.2f} (per round median {:.2f})\n",
      ours.values.size(), rounds, ms(ours.median()), ms(ours.min()), ms(ours.max()),
      ms(bare.median()), ms(bare.min()), ms(bare.max()), ms(two.median()), ms(two.min()),
      ms(two.max()), ours.median() / bare.median(), ratioBare.min(), ratioBare.median(),
      ratioBare.max(), ours.median() / two.median(), ratioTwo.median());

  asio::post(main, [&] {
    info->cancelLoad();
    observations.clear();
  });
  std::this_thread::sleep_for(100ms);
  core.stop();
  work.reset();
  main.stop();
  mainThread.join();
  return 0;
}
