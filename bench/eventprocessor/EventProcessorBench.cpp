// The event processing command against its own baseline, in the same run, rounds alternating
// so that a noisy machine hurts both alike:
//
// 1. Rows to one signed spooled event (ProcessEventsCommand::run over batches of 1, 100 and
//    10,000 action rows, each with two hashes, written by the enforcement framework's writer)
//    against signing and spooling that same finished event alone (the event transport given
//    the body the run produced). The difference is the cost of the rows themselves: reading,
//    stamping, building, deleting.
// 2. The daemon itself (zveventprocessord, called over its service) after 20 runs of 10,000
//    rows: its peak resident memory against that after the first run.
//
//   eventprocessor_bench [rounds, default 5; 0 skips part 1] [daemon runs, default 20]
//
// A daemon run that makes no event is reported with the call's error or the daemon's last log
// lines, and the runs go on; the bench then fails.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/config/names/Constants.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/config/xpc/EventProcessorXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "base/security/HashAlgorithm.h"
#include "base/server/events/EventSigner.h"
#include "base/server/events/EventTransport.h"
#include "base/server/events/EventUploader.h"
#include "base/server/events/XmlEvent.h"
#include "base/xml/XmlDocument.h"
#include "base/xml/XmlElement.h"
#include "base/xml/XmlTree.h"
#include "bench/support/BenchArguments.h"
#include "enforcement/execution/QELEventController.h"
#include "eventprocessor/command/ProcessEventsCommand.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/log/LogSystem.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zv;

// The certificates, the configuration file and the baseline's event share this id, so the event
// signed alone carries the same agent as the command's.
constexpr const char* kAgentId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
constexpr const char* kPlatformId = "0C1F3E55-7A2B-4D8E-9F60-123456789ABC";
constexpr const char* kPolicy = "9A3E5C1D-0B7F-4E2A-8C6D-1F2E3D4C5B6A";

double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Needs at least one value for either statistic, so main leaves the loop when there are no rounds.
// For an even count the median is the upper of the two middle values: index 2 of 4.
struct Series {
  std::vector<double> values;
  double min() const { return *std::min_element(values.begin(), values.end()); }
  double median() const {
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
};

// A file that can't be opened gives an empty string, not an error.
std::string readText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mode is set explicitly so that the umask of the caller has no say in it. Nothing here
// changes the owner: it is whoever runs the bench.
void writeRootOwned(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
  ::chmod(file.c_str(), 0644);
}

// A complete agent installation in a temporary root, with both ends of the event path: seed writes
// rows, run turns them into a spooled event, and baseline signs and spools the body of that event
// again. The calls must come in that order, because run needs rows to make an event and baseline
// needs the text run kept.
class Bench {
 public:
  // The root variable comes first, since the paths resolved further down depend on it.
  // Certificates and configuration file must exist before the configuration and the signing
  // certificate are loaded from them.
  Bench() : root_("eventprocessor-bench") {
    ::setenv("ZV_ROOT", root_.path().c_str(), 1);
    const std::string agentDirectory(zv::Constants::Directory::defaultAgentDirectoryPath);
    agent_ = platform::SystemRoot::under(root_.path(), agentDirectory);
    testing_support::AgentCertificates::create(agent_ / "Certificates", kAgentId);
    const auto tool = platform::SystemRoot::under(root_.path(), agentDirectory + "/zvxmlsectool");
    fs::create_directories(tool.parent_path());
    fs::copy_file(ZV_XMLSECTOOL, tool);
    std::ofstream(agent_ / "agentconfiguration.json")
        << R"({"agentId": ")" << kAgentId << R"(", "platformId": ")" << kPlatformId << R"("})";
    // The link gives the real path of this running program, which is the client that calls the
    // daemon in the second part.
    writeRootOwned(root_.path() / "etc/velmora/trusted-programs",
                   fs::read_symlink("/proc/self/exe").string() + "\n");
    writeRootOwned(root_.path() / "etc/velmora/timing.json", R"({"fileInventorySendGrace": 1})");
    // The configuration resolves its path through the system root itself.
    configuration_ =
        std::make_unique<AgentConfiguration>(std::string(Constants::File::agentConfiguration));
    // The writer and the reader below open the same database file, which is how rows from seed
    // reach the command.
    writer_ = qel::QELEventController::create(
        platform::SystemRoot::resolve(Constants::File::eventsDatabase));
    auto opened = eventprocessor::EventDatabaseAtPath::open(
        platform::SystemRoot::resolve(Constants::File::eventsDatabase));
    if (!opened) throw std::runtime_error(opened.error().description());
    database_ = std::move(*opened);
    // The certificate and key are those created at the top of this constructor.
    auto signing = SigningCertificate::make(*configuration_->agentCertificate(),
                                            *configuration_->agentPrivateKey());
    // Used by baseline alone; run goes through the command.
    transport_ = std::make_unique<EventTransport>(
        std::make_shared<EventUploader>(*configuration_),
        std::make_shared<EventSigner>(*configuration_, std::move(*signing)));
  }

  const fs::path& root() const { return root_.path(); }
  fs::path ready() const { return agent_ / "Transfer/Ready"; }

  // Spreads the rows over 500 paths and 7 users while keeping each command line distinct within a
  // batch. Row 1234 gets tool-234, a user id ending in 1002 and "tool --run 1234". The hash texts
  // have the hex lengths of SHA-256 and SHA-1, 64 and 40.
  void seed(int rows) {
    const qel::QELFileHashes hashes = {
        {HashAlgorithm::sha256().uuid().uuidString(), std::string(64, 'a')},
        {HashAlgorithm::sha1().uuid().uuidString(), std::string(40, 'b')}};
    for (int i = 0; i < rows; ++i)
      writer_->addFeedbackEvent(kPolicy, hashes, "/opt/apps/tool-" + std::to_string(i % 500),
                                "S-1-5-21-1-2-3-" + std::to_string(1000 + i % 7),
                                "tool --run " + std::to_string(i));
  }

  // One run; the spooled event's body is kept for the baseline.
  double run() {
    // With the spool emptied first, the one event found there afterwards is the one this run made.
    clearSpool();
    auto command = eventprocessor::ProcessEventsCommand::make(*configuration_, database_);
    const auto start = Clock::now();
    const bool made = (*command)->run();
    const double elapsed = seconds(Clock::now() - start);
    if (!made) throw std::runtime_error("the run made no event");
    // Read after the clock has stopped. It takes the first entry of the folder, which the check
    // above makes sure is there.
    lastEvent_ = readText(fs::directory_iterator(ready())->path());
    return elapsed;
  }

  // Signing and spooling the same body alone.
  double baseline() {
    // Cuts the body out of the kept event, parses it and builds the new event before the clock
    // starts, so the sample covers just the send.
    clearSpool();
    const auto from = lastEvent_.find("<body");
    const auto to = lastEvent_.find("</body>");
    // 7 is the length of the closing tag. With the body starting at 100 and its closing tag at
    // 500, the cut is 407 characters long and ends right after the tag. The opening tag is
    // searched without its bracket because attributes may follow.
    auto body = XmlDocument::parse(lastEvent_.substr(from, to + 7 - from));
    auto tree = XmlTree::adopt(std::move(*body));
    const XmlEvent event(Uuid::random(), AgentIdentifier(uuidLiteral(kAgentId)),
                         uuidLiteral(kPlatformId), Uuid::zero(), Uuid::zero(),
                         *XmlElement::rootOf(tree));
    const auto start = Clock::now();
    if (!transport_->send(event)) throw std::runtime_error("the baseline could not spool");
    return seconds(Clock::now() - start);
  }

 private:
  // Removes the folder itself, so whoever spools next has to make it again; run and baseline both
  // start from that state. A folder that does not exist yet is no error.
  void clearSpool() {
    std::error_code ignored;
    fs::remove_all(ready(), ignored);
  }

  // Declared first and so destroyed last, after the members that work with files under it.
  testing_support::TempDir root_;
  fs::path agent_;
  std::unique_ptr<AgentConfiguration> configuration_;
  std::unique_ptr<qel::QELEventController> writer_;
  std::shared_ptr<eventprocessor::EventDatabaseAtPath> database_;
  std::unique_ptr<EventTransport> transport_;
  std::string lastEvent_;
};

// Reads the kernel's high-water mark of resident memory. The prefix is 6 characters long, and
// strtol skips the blanks after it and stops before the unit. Gives -1 when the process is gone or
// the line is missing.
long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

std::vector<std::string> lastLines(const fs::path& file, std::size_t count) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Of 20 lines with a count of 15, the first 5 are erased. A missing file leaves the list empty.
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - count);
  return lines;
}

// Connects anew for each call and blocks until the answer comes. False means either that the call
// failed, which is printed here, or that the daemon answered that it made no event, which is left
// to main to report.
bool processOverService() {
  const auto service =
      RemoteXPCService<EventProcessorXPCProtocol>::connect(MachServiceName::eventProcessor());
  const auto answer = service
                          .withValueCompletion<bool>([](auto& proxy, auto completion) {
                            proxy.call(&EventProcessorXPCProtocol::processEvents, completion);
                          })
                          .get();
  if (!answer) std::printf("the call failed: %s\n", answer.error().description.c_str());
  return answer && *answer;
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = bench::readBenchArguments(
      argc, argv, "eventprocessor_bench",
      "The event processing command against signing and spooling its event alone, and the "
      "daemon's peak memory after many runs.",
      {{"rounds", "rounds of the first part (0 skips it)", 5, 0},
       {"daemon-runs", "runs of 10,000 rows through the daemon", 20}});
  const int rounds = static_cast<int>(arguments.numbers[0]);
  const int daemonRuns = static_cast<int>(arguments.numbers[1]);
  // Keeps log output out of the timed runs.
  platform::LogSystem::removeAllSinks();
  Bench bench;

  std::printf("rows to one signed spooled event, against signing and spooling it alone\n");
  std::printf("%7s %10s %10s %12s %10s %10s %14s\n", "rows", "run min", "run med", "rows/s (med)",
              "sign min", "sign med", "rows cost/row");
  for (const int rows : {1, 100, 10000}) {
    if (rounds == 0) break;
    Series run;
    Series sign;
    for (int round = 0; round < rounds; ++round) {
      // Seeding is not timed. The baseline follows its run directly, both to sign the body just
      // produced and to meet the same state of the machine.
      bench.seed(rows);
      run.values.push_back(bench.run());
      sign.values.push_back(bench.baseline());
    }
    // The cost per row takes signing off the run: 0.250 s against 0.050 s for 10,000 rows is 20
    // microseconds a row, while rows per second, here 40,000, still includes signing.
    std::printf("%7d %9.4fs %9.4fs %12.0f %9.4fs %9.4fs %12.2fus\n", rows, run.min(), run.median(),
                rows / run.median(), sign.min(), sign.median(),
                1e6 * (run.median() - sign.median()) / rows);
    std::printf("        run / signing alone: min %.2f, median %.2f\n", run.min() / sign.min(),
                run.median() / sign.median());
  }

  // The daemon over its service: peak memory after the first and the twentieth large batch.
  testing_support::ChildProcess daemon({ZV_ZVEVENTPROCESSORD},
                                       {"ZV_ROOT=" + bench.root().string()});
  const auto socket =
      bench.root() / ("var/run/velmora/" + MachServiceName::eventProcessor().rawValue);
  // Waits up to 500 x 20 ms, 10 seconds, for the daemon to create its socket. If it does not, the
  // first call fails and is reported as a failed run.
  for (int i = 0; i < 500 && !fs::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto log = bench.root() / "var/log/velmora/zveventprocessord.log";
  long first = 0;
  std::string series;
  int failures = 0;
  for (int run = 1; run <= daemonRuns; ++run) {
    bench.seed(10000);
    std::error_code ignored;
    // The spool is emptied before each call, so the events of 20 large batches do not gather on
    // disk.
    fs::remove_all(bench.ready(), ignored);
    if (!processOverService()) {
      ++failures;
      std::printf("the daemon made no event in run %d; its log ends:\n", run);
      for (const auto& line : lastLines(log, 15)) std::printf("  %s\n", line.c_str());
      // Signal 0 delivers nothing and just asks whether the process can still be signalled.
      // Without a daemon the remaining runs are pointless.
      if (::kill(daemon.pid(), 0) != 0) return 1;
    }
    if (run == 1) first = peakResidentKiB(daemon.pid());
    // With 20 runs this records the peak after runs 5, 10, 15 and 20, which tells steady growth
    // from a single early step.
    if (run % 5 == 0) series += " " + std::to_string(peakResidentKiB(daemon.pid()));
  }
  // A high-water mark does not fall when memory is freed, so growth shows as a ratio above 1:
  // 30,000 KiB after the first run and 33,000 at the end print as 1.100.
  const long last = peakResidentKiB(daemon.pid());
  std::printf("daemon peak resident memory: after 1 run %ld KiB, after %d runs %ld KiB (%.3f)\n",
              first, daemonRuns, last, static_cast<double>(last) / first);
  std::printf("  after every 5 runs (KiB):%s\n", series.c_str());
  std::printf("runs that made no event: %d of %d\n", failures, daemonRuns);
  return failures == 0 ? 0 : 1;
}
