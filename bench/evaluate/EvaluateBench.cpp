// Policy evaluation timed against baselines of the same run, rounds alternating so that a noisy
// machine hurts every series alike:
//
// - the agent's load of 10, 100, 1,000 and 10,000 policies of mixed filters that never match
//   (testing/support/MixedPolicySet), the larger sets against the smaller;
// - evaluations of a reused process record (its file facts cached) against each set;
// - evaluations of a fresh record of a 32 MiB file each time (its facts computed anew);
// - one rating filter's round trip to the development server on loopback;
// - one spawn, exec and wait of /bin/true, for scale;
// - the load of one policy with 100, 1,000 and 10,000 filters of its own (the whole reload of
//   the configuration), the larger against the smaller.
//
//   evaluate_bench [rounds, default 7]
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "base/server/transport/SessionManager.h"
#include "bench/support/BenchArguments.h"
#include "bench/support/LoadedPolicySet.h"
#include "enforcement/execution/web/QELWebClient.h"
#include "enforcement/policy/config/QELConfigurator.h"
#include "enforcement/policy/config/QELCurrentConfig.h"
#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/evaluation/LaunchPolicyIndex.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluator.h"
#include "enforcement/policy/filters/FilterFacts.h"
#include "enforcement/policy/filters/SecurityRatingFilterContract.h"
#include "enforcement/policy/helpers/QELHelperMethods.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "enforcement/policy/services/EvaluationServices.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "platform/root/SystemRoot.h"
#include "testing/devserver/DevServer.h"
#include "testing/support/ClientItemFixtureDatabase.h"
#include "testing/support/MixedPolicySet.h"
#include "testing/support/TempDir.h"

// POSIX leaves this declaration to the program; timeSpawns hands the bench's own environment to
// /bin/true through it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Keeps fractions, since the target type is a double: 1,500 ns gives 1.5.
double micros(Clock::duration duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

// The samples of one measured thing over all rounds, in microseconds. The statistics need at least
// one value, which is why the rating output is guarded by an emptiness check in main.
struct Series {
  std::vector<double> values;
  void add(const std::vector<double>& more) {
    values.insert(values.end(), more.begin(), more.end());
  }
  // Sorts a copy, so values keep their order, and takes the element at fraction x size, rounded
  // down and capped at the last. With 70 samples the median is index 35, the upper of the two
  // middle ones, and p99 is index 69, the largest; with 14,000 samples p99 is index 13,860.
  double at(double fraction) const {
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * sorted.size()))];
  }
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double median() const { return at(0.5); }
  double p99() const { return at(0.99); }
};

// Stands in for the execution controller: it names no file as a target and ignores removals. main
// registers it before the first policy set loads, so code that asks the container for this service
// during a load or an evaluation gets this one.
struct StandInController final : qel::IExecutionControllerService {
  bool isAdvancedMessageActionTarget(const std::string&) override { return false; }
  void removeCandidateForMountPath(const std::string&) override {}
};

// Times count evaluations one by one and returns a sample for each. record is a factory: with
// fresh set it runs inside the timed span, so making the record counts along with computing its
// file facts; otherwise one record serves the whole batch and later evaluations find its facts
// cached.
std::vector<double> timeEvaluations(
    const qel::QELPolicyEvaluator& evaluator,
    const std::function<std::shared_ptr<qel::QELProcInfo>()>& record, bool fresh, int count) {
  std::vector<double> times;
  auto reused = record();
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    auto process = fresh ? record() : reused;
    auto result = evaluator.evaluatePoliciesForProc(*process);
    times.push_back(micros(Clock::now() - start));
    // The sets are made never to match, so an applied policy means the bench measured something
    // else. The check comes after the clock has stopped and does not add to the sample.
    if (!result || result->didPoliciesApply) {
      std::fprintf(stderr, "a policy of the bench set applied\n");
      std::exit(1);
    }
  }
  return times;
}

// Gives the cost of launching a trivial program as a yardstick. The sample includes the wait,
// which also reaps the child so that no zombies pile up over the rounds.
std::vector<double> timeSpawns(int count) {
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    pid_t pid = 0;
    char* arguments[] = {const_cast<char*>("/bin/true"), nullptr};
    // posix_spawn returns an error number instead of setting errno, so anything but 0 is a
    // failure.
    if (::posix_spawn(&pid, "/bin/true", nullptr, nullptr, arguments, environ) != 0) std::exit(1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    times.push_back(micros(Clock::now() - start));
  }
  return times;
}

// One policy for every process with `filters` folder filters of its own in one list, none
// matching, in a system root of its own; the reload of its configuration timed.
class OnePolicyOfManyFilters {
 public:
  // Writes a database with the filters, one deny action and one policy that refers to them all,
  // and a configuration that enables that policy. The system root is process-wide state, so
  // building a second object points it elsewhere; that is why timeLoad sets it again.
  explicit OnePolicyOfManyFilters(int filters) : filters_(filters) {
    static constexpr const char* kDatabase =
        "/Library/Application Support/Velmora/Agent/ClientItems/filters.db";
    // Through the system root's own table: logical locations are not all under the root as is.
    platform::SystemRoot::setRootForTesting(folder_.path());
    // The configuration stores the logical path, while the file has to be created where the system
    // root maps that path.
    const auto database = platform::SystemRoot::resolve(kDatabase);
    std::filesystem::create_directories(database.parent_path());
    std::vector<testing_support::ClientItemFixtureDatabase::Item> items;
    std::string ids;
    for (int i = 0; i < filters; ++i) {
      // Five digits keep the ids unique and of equal length for the sizes used: 42 becomes F00042
      // and 9999 becomes F09999. The same id goes into the policy's list, so both must be built
      // from this one value.
      const auto id = fmt::format("F{:05}", i);
      ids += "<a:guid>" + id + "</a:guid>";
      items.push_back({id, "2936aa58-0006-4950-b615-89dfbc38c1a2", "",
                       item("FileSpecificationFilterContract", id,
                            fmt::format("<FilePath>/opt/none/{}/</FilePath>", i))});
    }
    items.push_back({"DENY", "db820bd7-1497-4265-b6bc-26d5e3f3a723", "",
                     item("DenyExecuteContract", "DENY", "")});
    items.push_back({"POLICY", "d1ac38e2-3758-4aa0-a886-f306a8e0a993",
                     "3b307399-b6ee-4605-9c2c-00e107293ac7",
                     item("ApplicationControlPolicyContract", "POLICY",
                          "<Priority>1</Priority><PositiveFileFilterIds>" + ids +
                              "</PositiveFileFilterIds><ApplicationActionIds><a:guid>DENY"
                              "</a:guid></ApplicationActionIds><AppliesToAllProcesses>true"
                              "</AppliesToAllProcesses>")});
    testing_support::ClientItemFixtureDatabase(database).add(items);
    const auto configuration =
        platform::SystemRoot::resolve(std::string(qel::QELDefaultAgentConfigurationPath));
    std::filesystem::create_directories(configuration.parent_path());
    // The temporary stream is closed at the end of this statement, so the configuration is
    // complete on disk before a reload reads it.
    std::ofstream(configuration) << nlohmann::json{
        {"agentId", "A0000000-0000-4000-8000-000000000001"},
        {"clientItemsDatabasePath", kDatabase},
        {"enabledPolicies", {"POLICY"}}}.dump();
  }

  // Microseconds for one reload; ends the process when the policy does not load whole.
  double timeLoad() const {
    // main builds all three objects before it times any, so the root may belong to another one by
    // now.
    platform::SystemRoot::setRootForTesting(folder_.path());
    // A new config for each call, so a reload does not start from the policy an earlier call
    // loaded. Building it and the configurator stays outside the timed span.
    qel::QELCurrentConfig config(qel::QELCurrentConfig::Options{std::chrono::milliseconds(60000),
                                                                std::chrono::milliseconds(1)});
    qel::QELConfigurator configurator(std::string(qel::QELDefaultAgentConfigurationPath), config);
    const auto start = Clock::now();
    const bool loaded = configurator.reloadConfigData();
    const auto took = micros(Clock::now() - start);
    const auto& policies = config.snapshot()->sortedApplicablePolicies;
    // Checks the policy count and the number of filters attached to it, since a load that dropped
    // filters would finish sooner and pass for a fast one.
    if (!loaded || policies.size() != 1 ||
        policies.front()->PositiveFileFilters.size() != static_cast<std::size_t>(filters_)) {
      std::fprintf(stderr, "the policy of %d filters did not load\n", filters_);
      std::exit(1);
    }
    return took;
  }

 private:
  // Wraps a body in the element of a contract, with the id serving as its name too. The body goes
  // in unescaped, so it must be well-formed XML. The a prefix declared here is used by the guid
  // lists the constructor builds, and has to stay even though this template does not use it.
  static std::string item(std::string_view type, std::string_view id, std::string_view body) {
    return fmt::format(
        "<{0} xmlns=\"http://schemas.velmora.com/dc/Agent/ClientItems/Contracts/\" "
        "xmlns:sdcac=\"http://schemas.velmora.com/dc/Agent/ClientItems/\" "
        "xmlns:a=\"http://schemas.velmora.com/dc/Arrays\"><sdcac:ItemId>{1}</sdcac:ItemId>"
        "<sdcac:Name>{1}</sdcac:Name>{2}</{0}>",
        type, id, body);
  }

  // What timeLoad expects to find attached to the loaded policy.
  int filters_;
  testing_support::TempDir folder_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = static_cast<int>(
      bench::readBenchArguments(argc, argv, "evaluate_bench",
                                "Policy evaluation timed against baselines of the same run.",
                                {{"rounds", "rounds of every series", 7}})
          .numbers[0]);
  qel::ServiceContainer::registerService<qel::IExecutionControllerService>(
      std::make_shared<StandInController>());

  // The files, outside the roots the sets load in.
  testing_support::TempDir files;
  const auto small = files.path() / "small-tool";
  std::filesystem::copy_file("/bin/true", small);
  const auto large = files.path() / "large-tool";
  {
    // Writes 32 blocks of 1 MiB, 32 MiB in total, with a different first byte in each. The inner
    // scope closes the file, so its contents are flushed before a record is made from it.
    std::ofstream out(large, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (int i = 0; i < 32; ++i) {
      block[0] = static_cast<char>(i);
      out << block;
    }
  }
  // A launch by an ordinary user, so that every policy is asked (policies that are not for all
  // processes skip root's).
  const auto recordOf = [](const std::filesystem::path& file) {
    // Takes the path by copy because the returned factory outlives the reference parameter.
    return [file] {
      auto record =
          qel::QELProcInfo::initWithProcessId(qel::kSyntheticProcessId, ::getpid(), file.string());
      if (!record) std::exit(1);
      record->uid = 1000;
      record->gid = 1000;
      record->CommandlineArray = {file.string(), "--verbose"};
      record->Commandline = file.string() + " --verbose";
      return record;
    };
  };

  const std::vector<int> sizes = {10, 100, 1000, 10000};
  std::map<int, std::unique_ptr<bench::LoadedPolicySet>> sets;
  std::map<int, Series> loads;
  for (const int size : sizes) {
    // Each set is loaded once and stays loaded for the rounds and for the index count near the
    // end. Its load series therefore holds a single sample, converted from seconds, and the output
    // shows just its minimum.
    sets[size] = bench::LoadedPolicySet::load(size);
    loads[size].values.push_back(sets[size]->loadSeconds * 1e6);
  }

  std::map<int, Series> cached, uncached;
  Series spawn;
  for (int round = 0; round < rounds; ++round) {
    for (const int size : sizes) {
      const qel::QELPolicyEvaluator evaluator(*sets[size]->config);
      // The batches differ because a fresh record has to work through 32 MiB again while a reused
      // one does not. Seven rounds give 14,000 cached and 70 uncached samples per size.
      cached[size].add(timeEvaluations(evaluator, recordOf(small), false, 2000));
      uncached[size].add(timeEvaluations(evaluator, recordOf(large), true, 10));
    }
    spawn.add(timeSpawns(200));
  }

  // Loads of one policy of many filters, the sizes alternating in every round.
  const std::vector<int> filterCounts = {100, 1000, 10000};
  // The fixtures are written before the timed loop, so the cost of creating their databases is in
  // no sample.
  std::map<int, std::unique_ptr<OnePolicyOfManyFilters>> wide;
  for (const int count : filterCounts)
    wide[count] = std::make_unique<OnePolicyOfManyFilters>(count);
  std::map<int, Series> filterLoads;
  for (int round = 0; round < rounds; ++round)
    for (const int count : filterCounts)
      filterLoads[count].values.push_back(wide[count]->timeLoad());

  // The rating filter: one request to the development server on loopback.
  testing_support::TempDir serverFolder;
  // The root still points at the last fixture whose load was timed; it must move before the bundle
  // path below is resolved.
  platform::SystemRoot::setRootForTesting(serverFolder.path());
  auto server = devserver::DevServer::start({.dataFolder = serverFolder.path() / "server"});
  Series rating;
  // When the server does not start, rating stays empty, the rest of the bench still runs and the
  // rating lines are left out of the output.
  if (server) {
    // Under this root the system's certificate bundle is the server's own authority certificate,
    // so the client can verify the server without touching the machine's real bundle.
    const auto bundle = platform::SystemRoot::resolve("/etc/ssl/certs/ca-certificates.crt");
    std::filesystem::create_directories(bundle.parent_path());
    std::filesystem::copy_file((*server)->authority().certificateFile(), bundle);
    zv::SessionManager::shared().setSettings({});
    auto process = recordOf(small)();
    // The record gives the hash as hex, while the server's table is filled with its base64 form.
    // The rating stored for it, 3, equals the RatingLevel of the filter below, so the filter has
    // to match.
    const auto hash = qel::QELHelperMethods::base64StringFromHex(*process->fileInfo->SHA1());
    (*server)->setReputations({{hash, 3}}, "bench-token");
    // Carries just the server's address. The client's callback holds a shared pointer to it, so it
    // lives as long as the registered client does.
    auto snapshot = std::make_shared<qel::PolicySnapshot>();
    snapshot->values.baseUrl = (*server)->baseUrl();
    qel::ServiceContainer::registerService<qel::IWebClient>(std::make_shared<qel::QELWebClient>(
        [snapshot] { return snapshot; }, [] { return std::optional<std::string>("bench-token"); }));
    auto filter = qel::buildContract<qel::SecurityRatingFilterContract>(
        "<SecurityRatingFilterContract xmlns:sdcac=\"http://schemas.velmora.com/dc/Agent/"
        "ClientItems/\"><sdcac:ItemId>R</sdcac:ItemId><SecurityRatingSystemId>S"
        "</SecurityRatingSystemId><RatingLevel>3</RatingLevel><Timeout>5000</Timeout>"
        "<FailureResult>1</FailureResult><TimeoutResult>1</TimeoutResult>"
        "</SecurityRatingFilterContract>",
        qel::ReferenceScope::none());
    // 350 round trips with seven rounds. A filter that could not be built ends the loop at once
    // and leaves the series empty, the same as a missing server.
    for (int i = 0; filter && *filter && i < 50 * rounds; ++i) {
      const auto start = Clock::now();
      const bool matched = (*filter)->doesFilterApply(*process, false);
      rating.values.push_back(micros(Clock::now() - start));
      if (!matched) {
        std::fprintf(stderr, "the rating filter did not match\n");
        return 1;
      }
    }
  }

  // How many policies the launch index leaves to be asked in the process's own stage 1 pass.
  std::map<int, std::size_t> asked;
  for (const int size : sizes) {
    // Held in a local so that the policies the index is built over stay alive while it is asked.
    const auto snapshot = sets[size]->config->snapshot();
    const qel::LaunchPolicyIndex index(snapshot->sortedApplicablePolicies);
    const qel::FilterFacts::Scope facts(snapshot);
    asked[size] = index.candidates(false, *recordOf(small)()).size();
  }

  std::printf("series (microseconds)            min     median      p99   evaluations/s\n");
  for (const int size : sizes)
    std::printf("load,     %5d policies  %9.0f\n", size, loads[size].min());
  for (const int size : sizes) {
    // The rate comes from the median: 50 microseconds per evaluation is 20,000 a second.
    std::printf("cached,   %5d policies  %9.1f %9.1f %9.1f %12.0f\n", size, cached[size].min(),
                cached[size].median(), cached[size].p99(), 1e6 / cached[size].median());
    std::printf("uncached, %5d policies  %9.1f %9.1f %9.1f %12.0f\n", size, uncached[size].min(),
                uncached[size].median(), uncached[size].p99(), 1e6 / uncached[size].median());
  }
  std::printf("spawn+exec+wait /bin/true  %9.1f %9.1f %9.1f\n", spawn.min(), spawn.median(),
              spawn.p99());
  if (!rating.values.empty())
    std::printf("rating filter round trip   %9.1f %9.1f %9.1f\n", rating.min(), rating.median(),
                rating.p99());

  for (const int count : filterCounts)
    std::printf("load, 1 policy of %5d filters %9.0f %9.0f\n", count, filterLoads[count].min(),
                filterLoads[count].median());
  for (const int size : sizes)
    std::printf("policies asked, own stage 1 pass: %zu of %d\n", asked[size], size);
  std::printf("\nratios (median, min in brackets)\n");
  // The line for size 10 compares the series with itself and prints 1.00. At 10,000 policies a
  // cost proportional to their number would give about 1,000, and a cost that does not depend on
  // it about 1.
  for (const int size : sizes)
    std::printf("cached %d / cached 10: %.2f (%.2f)\n", size,
                cached[size].median() / cached[10].median(), cached[size].min() / cached[10].min());
  std::printf("cached 1000 / cached 100: %.2f (%.2f)\n",
              cached[1000].median() / cached[100].median(), cached[1000].min() / cached[100].min());
  std::printf("cached 10000 / cached 1000: %.2f (%.2f)\n",
              cached[10000].median() / cached[1000].median(),
              cached[10000].min() / cached[1000].min());
  std::printf("load 10000 / load 1000: %.2f\n", loads[10000].min() / loads[1000].min());
  for (const int size : sizes)
    std::printf("uncached %d / cached %d: %.2f (%.2f)\n", size, size,
                uncached[size].median() / cached[size].median(),
                uncached[size].min() / cached[size].min());
  // Uncached minus cached is the price of a fresh record. Dividing that price at 1,000 policies by
  // that at 10 shows whether it grows with the set: (52,100 - 100) / (52,010 - 10) is 1.00, so the
  // facts would cost the same in both.
  std::printf(
      "uncached extra at 1000 / at 10: %.2f (%.2f)\n",
      (uncached[1000].median() - cached[1000].median()) /
          (uncached[10].median() - cached[10].median()),
      (uncached[1000].min() - cached[1000].min()) / (uncached[10].min() - cached[10].min()));
  std::printf("cached 1000 / spawn: %.3f (%.3f)\n", cached[1000].median() / spawn.median(),
              cached[1000].min() / spawn.min());
  if (!rating.values.empty())
    std::printf("rating round trip / spawn: %.2f (%.2f)\n", rating.median() / spawn.median(),
                rating.min() / spawn.min());
  // Ten times the filters: about 10 means the load grows in line with them, about 100 that it
  // grows with their square.
  std::printf("load of 10000 filters / of 1000: %.2f (%.2f)\n",
              filterLoads[10000].median() / filterLoads[1000].median(),
              filterLoads[10000].min() / filterLoads[1000].min());
  std::printf("load of 1000 filters / of 100: %.2f (%.2f)\n",
              filterLoads[1000].median() / filterLoads[100].median(),
              filterLoads[1000].min() / filterLoads[100].min());
  return 0;
}
