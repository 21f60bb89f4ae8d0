// Uploads 1,000 spooled events of a realistic size through the uploader's run, then posts the
// same files with one curl process against the same development server, and prints both
// rates, their ratio and the resident memory over the uploader's run.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/config/names/Constants.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/config/util/Uuid.h"
#include "eventuploader/EventUploaderDaemon.h"
#include "platform/process/CommandRunner.h"
#include "testing/devserver/DevServer.h"
#include "testing/support/TestRoot.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kEvents = 1000;

long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// About the size of a file-execution event with its signature: 6 KB.
std::string eventDocument(const std::string& id) {
  std::string document = "<XmlEvent><EventId>" + id + "</EventId><Body>";
  for (int i = 0; i < 60; ++i)
    document += "<Row n=\"" + std::to_string(i) + "\">/usr/local/bin/example-tool --flag value " +
                "0123456789abcdef0123456789abcdef</Row>";
  return document + "</Body><Signature>" + std::string(344, 'A') + "</Signature></XmlEvent>";
}

}  // namespace

int main() {
  testing_support::TestRoot root;
  auto server = devserver::DevServer::start({.dataFolder = root / "/var/lib/devserver"});
  if (!server) {
    fmt::print(stderr, "{}\n", server.error());
    return 1;
  }
  fs::create_directories(root / "/etc/ssl/certs");
  fs::copy_file(root / "/var/lib/devserver/pki/dev-ca.pem",
                root / "/etc/ssl/certs/ca-certificates.crt");
  const fs::path agent = root / std::string(zv::Constants::Directory::defaultAgentDirectoryPath);
  const fs::path ready = agent / "Transfer" / "Ready";
  const fs::path copies = root / "/copies";
  fs::create_directories(ready);
  fs::create_directories(copies);
  std::ofstream curlConfig(root / "/curl.conf");
  const std::string url = (*server)->baseUrl() + "/Agent/v1/xmlevents";
  const auto authority = (root / "/var/lib/devserver/pki/dev-ca.pem").string();
  for (int i = 0; i < kEvents; ++i) {
    const auto id = zv::Uuid::random().uuidString();
    std::ofstream(ready / (id + ".evt.xml")) << eventDocument(id);
    fs::copy_file(ready / (id + ".evt.xml"), copies / (id + ".evt.xml"));
    curlConfig
        << (i ? "next\n" : "") << "url = \"" << url << "\"\n"
        << "data-binary = \"@" << (copies / (id + ".evt.xml")).string() << "\"\n"
        << "cacert = \"" << authority << "\"\n"
        << "header = \"Content-Type: application/xml\"\nsilent\nshow-error\noutput = /dev/null\n";
  }
  curlConfig.close();

  zv::RawConfig raw;
  raw.baseUrl = (*server)->baseUrl();
  raw.agentId = zv::Uuid::random();
  zv::AgentConfiguration configuration(raw);

  std::atomic<bool> running{true};
  long startRss = residentKilobytes();
  long peakRss = startRss;
  std::thread sampler([&] {
    while (running) {
      peakRss = std::max(peakRss, residentKilobytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto started = Clock::now();
  const int status = zv::EventUploaderDaemon::run(configuration);
  const double uploaderSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  running = false;
  sampler.join();
  const long endRss = residentKilobytes();
  const auto received = (*server)->requests().size();

  started = Clock::now();
  auto curl = platform::runCommand(
      {"curl", "--cacert", (root / "/var/lib/devserver/pki/dev-ca.pem").string(), "-K",
       (root / "/curl.conf").string()},
      {.timeout = std::chrono::minutes(10)});
  const double curlSeconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (status != 0 || received != kEvents || !curl || !curl->exitedWith(0)) {
    fmt::print(stderr, "run failed: uploader {} ({} posts), curl {} {}\n", status, received,
               curl ? curl->exitStatus : -1,
               (curl ? curl->standardError : curl.error()).substr(0, 300));
    return 1;
  }
  const double uploaderRate = kEvents / uploaderSeconds;
  const double curlRate = kEvents / curlSeconds;
  fmt::print("zveventuploaderd: {:.0f} events/s ({} events, {:.2f} s)\n", uploaderRate, kEvents,
             uploaderSeconds);
  fmt::print("curl, one process: {:.0f} events/s ({:.2f} s)\n", curlRate, curlSeconds);
  fmt::print("ratio uploader/curl: {:.2f}\n", uploaderRate / curlRate);
  fmt::print("resident memory: {} kB at start, {} kB peak, {} kB at end\n", startRss, peakRss,
             endRss);
  return 0;
}
