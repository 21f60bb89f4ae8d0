// The event uploader against one curl process posting the same kind of files to the same
// development server (connections kept open, no delayed acknowledgements), each in a process
// of its own, rounds alternating, a fresh spool of new events for every run:
//
// (a) the uploader with one ready-made bearer token against curl sending that token;
// (b) the uploader making a token per file, as it does in production, against (a);
// and the RSA time of one token (signed anew, and as the configuration hands it out per file:
// one signature per second), and the peak resident memory of zveventuploaderd itself
// (as GNU time reports it) at 10, 1,000 and 10,000 spooled files. Wall time is what the goals
// are about; each client's CPU time shows its own work apart from the server's share and a busy
// machine's waits.
//
//   upload_bench [files per timed run, default 1000] [rounds, default 5]
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/config/names/Constants.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/config/util/Uuid.h"
#include "base/security/SecurityUtilities.h"
#include "bench/support/BenchArguments.h"
#include "bench/support/Series.h"
#include "eventuploader/EventDirectoryProcessor.h"
#include "platform/root/SystemRoot.h"
#include "testing/devserver/DevServer.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/Locations.h"
#include "testing/support/TestRoot.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "upload_bench: {}\n", what);
  std::exit(1);
}

// About the size of a file-execution event with its signature: 6 KB.
std::string eventDocument(const std::string& id) {
  std::string document = "<XmlEvent><EventId>" + id + "</EventId><Body>";
  for (int i = 0; i < 60; ++i)
    document += "<Row n=\"" + std::to_string(i) + "\">/usr/local/bin/example-tool --flag value " +
                "0123456789abcdef0123456789abcdef</Row>";
  return document + "</Body><Signature>" + std::string(344, 'A') + "</Signature></XmlEvent>";
}

// Files of new events in a folder, named as the spool names them.
std::vector<fs::path> writeEvents(const fs::path& folder, int count) {
  fs::create_directories(folder);
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    const auto id = zv::Uuid::random().uuidString();
    files.push_back(folder / (id + ".evt.xml"));
    std::ofstream(files.back()) << eventDocument(id);
  }
  return files;
}

// What a run of a program cost: seconds from start to exit, and the CPU seconds (user and
// system) the kernel counted for it.
struct RunCost {
  double seconds = 0;
  double cpuSeconds = 0;
};

// The machine's load averages, printed with the figures they were measured under.
std::string loadAverage() {
  std::string load;
  std::getline(std::ifstream("/proc/loadavg"), load);
  return load;
}

// Runs a program to its end in a process of its own, after the words of UPLOAD_BENCH_WRAP when
// that is set (a profiler's command line, such as "strace -f -c -o FILE").
RunCost runProcess(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment) {
  std::vector<std::string> wrapped;
  if (const char* wrapper = std::getenv("UPLOAD_BENCH_WRAP")) {
    std::istringstream words(wrapper);
    for (std::string word; words >> word;) wrapped.push_back(word);
  }
  wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (const auto& argument : wrapped) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> variables = environment;
  for (char** variable = environ; *variable != nullptr; ++variable)
    variables.emplace_back(*variable);
  std::vector<char*> envp;
  for (const auto& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);

  const auto start = bench::Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child) fail("cannot run " + arguments[0]);
  const double seconds = std::chrono::duration<double>(bench::Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail(arguments[0] + " failed");
  const auto inSeconds = [](const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; };
  return {seconds, inSeconds(usage.ru_utime) + inSeconds(usage.ru_stime)};
}

// The uploader's run, in this program started a second time: the same steps as
// zveventuploaderd, with either a fresh token per file or the ready-made token in `tokenFile`.
int uploadChild(bool oneToken, const fs::path& tokenFile) {
  auto& configuration = zv::AgentConfiguration::shared();
  configuration.completeSetup();
  zv::EventDirectoryProcessor::BearerTokenSource tokens;
  std::optional<std::string> token;
  if (oneToken) {
    std::getline(std::ifstream(tokenFile), token.emplace());
    tokens = [&token] { return token; };
  }
  const fs::path transfer =
      platform::SystemRoot::resolve(configuration.agentDirectory()) / "Transfer";
  zv::EventDirectoryProcessor processor(transfer, configuration, {}, tokens);
  processor.recoverInProgress();
  for (const char* folder : {"Ready", "Errored"})
    if (!processor.process(transfer / folder)) return 1;
  processor.whenFinished([] {});
  return fs::is_empty(transfer / "Errored") ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--upload")
    return uploadChild(argv[2] == std::string("one-token"), argv[3]);
  const auto arguments = bench::readBenchArguments(
      argc, argv, "upload_bench",
      "The event uploader against one curl process posting the same kind of files to the same "
      "development server.",
      {{"files", "files per run", 1000}, {"rounds", "rounds", 5}});
  const int files = static_cast<int>(arguments.numbers[0]);
  const int rounds = static_cast<int>(arguments.numbers[1]);

  testing_support::TestRoot root;
  auto server = devserver::DevServer::start({.dataFolder = root / "/var/lib/devserver"});
  if (!server) fail(server.error());
  const auto authority = root / "/var/lib/devserver/pki/dev-ca.pem";
  fs::create_directories(root / "/etc/ssl/certs");
  fs::copy_file(authority, root / "/etc/ssl/certs/ca-certificates.crt");
  const auto agentId = zv::Uuid::random().uuidString();
  const fs::path agent = root / std::string(zv::Constants::Directory::defaultAgentDirectoryPath);
  testing_support::AgentCertificates::create(agent / "Certificates", agentId);
  std::ofstream(root / std::string(zv::Constants::File::agentConfiguration))
      << nlohmann::json{{"agentId", agentId}, {"baseUrl", (*server)->baseUrl()}}.dump();
  const fs::path ready = agent / "Transfer" / "Ready";
  const std::vector<std::string> environment{"ZV_ROOT=" + root.path().string()};

  // The token every "one token" run sends, and the RSA time of one token.
  zv::AgentConfiguration configuration(zv::RawConfig{.agentId = zv::Uuid::parse(agentId)});
  const auto token = configuration.makeBearerToken();
  if (!token) fail("no bearer token");
  const auto tokenFile = root / "/bench-token";
  std::ofstream(tokenFile) << *token << "\n";
  fs::permissions(tokenFile, fs::perms::owner_read | fs::perms::owner_write);
  // The signature itself, made anew each time, and what the configuration hands out per file
  // (the token of the current second, signed once in it).
  const auto certificate = configuration.agentCertificate();
  const auto key = configuration.agentPrivateKey();
  if (!certificate || !key) fail("no agent certificate or key");
  const double tokenSeconds = bench::secondsPerCall(
      [&] { (void)zv::SecurityUtilities::makeBearerToken(*certificate, *key, agentId); }, 0.5);
  const double perFileTokenSeconds =
      bench::secondsPerCall([&] { (void)configuration.makeBearerToken(); }, 0.5);

  const auto self = fs::read_symlink("/proc/self/exe").string();
  const auto uploader = [&](const char* mode) {
    writeEvents(ready, files);
    (*server)->clearRequests();
    return runProcess({self, "--upload", mode, tokenFile.string()}, environment);
  };
  const auto curl = [&] {
    const auto posted = writeEvents(root / "/curl-events", files);
    const auto config = root / "/curl.conf";
    {
      std::ofstream out(config);
      const std::string url = (*server)->baseUrl() + "/Agent/v1/xmlevents";
      for (std::size_t i = 0; i < posted.size(); ++i)
        out << (i ? "next\n" : "") << "url = \"" << url << "\"\n"
            << "data-binary = \"@" << posted[i].string() << "\"\n"
            << "cacert = \"" << authority.string() << "\"\n"
            << "header = \"Content-Type: application/xml\"\n"
            << "header = \"Authorization: " << *token << "\"\n"
            << "silent\nshow-error\nfail\noutput = /dev/null\n";
    }
    (*server)->clearRequests();
    const auto cost = runProcess({"/usr/bin/curl", "-K", config.string()}, environment);
    if ((*server)->requests().size() != posted.size()) fail("curl did not post every file");
    fs::remove_all(root / "/curl-events");
    return cost;
  };

  // (a) one token: uploader rate / curl rate (above 1: the uploader is faster);
  // (b) per-file tokens / one token, in time (below 1.2: signing hides behind posting).
  fmt::print("{} files of {} bytes per run, {} rounds, each run a process of its own; load {}\n",
             files, eventDocument(zv::Uuid().uuidString()).size(), rounds, loadAverage());
  // The CPU time of each client counts what it does itself, which the server's share of the
  // wall time and a busy machine's waits hide.
  bench::Series oneTokenAgainstCurl, perFileAgainstOneToken;
  bench::Series curlCpu, oneTokenCpu, perFileCpu;
  double curlBest = 1e300, oneBest = 1e300, perFileBest = 1e300;
  for (int round = 0; round < rounds; ++round) {
    RunCost curlRun, oneRun, perFileRun;
    // The order turns each round, so none of the three always runs after the same one.
    for (int turn = 0; turn < 3; ++turn) {
      switch ((round + turn) % 3) {
        case 0:
          curlRun = curl();
          break;
        case 1:
          oneRun = uploader("one-token");
          break;
        default:
          perFileRun = uploader("per-file");
          break;
      }
    }
    oneTokenAgainstCurl.add(curlRun.seconds / oneRun.seconds);
    perFileAgainstOneToken.add(perFileRun.seconds / oneRun.seconds);
    fmt::print(
        "round {}: curl {:.3f} s ({:.3f} s CPU), one token {:.3f} s ({:.3f}), per file {:.3f} s "
        "({:.3f})\n",
        round + 1, curlRun.seconds, curlRun.cpuSeconds, oneRun.seconds, oneRun.cpuSeconds,
        perFileRun.seconds, perFileRun.cpuSeconds);
    std::fflush(stdout);
    curlCpu.add(curlRun.cpuSeconds);
    oneTokenCpu.add(oneRun.cpuSeconds);
    perFileCpu.add(perFileRun.cpuSeconds);
    curlBest = std::min(curlBest, curlRun.seconds);
    oneBest = std::min(oneBest, oneRun.seconds);
    perFileBest = std::min(perFileBest, perFileRun.seconds);
  }
  const auto received = (*server)->receivedEvents();
  const bool unique = std::none_of(received.begin(), received.end(),
                                   [](const auto& event) { return event.duplicate; });

  fmt::print(
      "best rates: curl {:.0f}/s, uploader with one token {:.0f}/s, with a token per "
      "file {:.0f}/s\n",
      files / curlBest, files / oneBest, files / perFileBest);
  fmt::print("(a) uploader with one token, rate / curl's:   min {:.2f}  median {:.2f}\n",
             oneTokenAgainstCurl.min(), oneTokenAgainstCurl.median());
  fmt::print("(b) token per file, time / one token's:        min {:.2f}  median {:.2f}\n",
             perFileAgainstOneToken.min(), perFileAgainstOneToken.median());
  fmt::print(
      "CPU of a whole run, start-up included, min/median: curl {:.0f}/{:.0f} ms, uploader with one "
      "token {:.0f}/{:.0f} ms, with a token per file {:.0f}/{:.0f} ms\n",
      1000 * curlCpu.min(), 1000 * curlCpu.median(), 1000 * oneTokenCpu.min(),
      1000 * oneTokenCpu.median(), 1000 * perFileCpu.min(), 1000 * perFileCpu.median());
  fmt::print(
      "RSA-SHA256 bearer token signed anew: {:.3f} ms each; a per-file token: {:.4f} ms each\n",
      1000 * tokenSeconds, 1000 * perFileTokenSeconds);

  // Started by GNU time, a small process: a child forked from this one would count this
  // process's pages, shared at the fork, in its own peak.
  const auto daemon =
      (testing_support::buildDirectory() / "eventuploader" / "zveventuploaderd").string();
  const auto peakFile = root / "/peak.txt";
  fmt::print("peak resident memory of zveventuploaderd:");
  for (const int count : {10, 1000, 10000}) {
    writeEvents(ready, count);
    (*server)->clearRequests();
    (void)runProcess({"/usr/bin/time", "-f", "%M", "-o", peakFile.string(), daemon}, environment);
    std::ifstream peak(peakFile);
    long kilobytes = 0;
    peak >> kilobytes;
    fmt::print("  {} files {} kB;", count, kilobytes);
  }
  fmt::print("\nno event posted twice: {}; load {}\n", unique ? "yes" : "NO", loadAverage());
  return unique ? 0 : 1;
}
