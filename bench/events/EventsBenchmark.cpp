// Times the system's path for events, from an inventory event to a signed file in the spool
// (envelope, signature template, one zvxmlsectool run, staging and move), and compares it in the
// same run with the xmlsec1 command signing the very same template. Both sign one event per
// process start, so the ratio shows what the agent's own path costs on top of a signing run.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/config/names/DataLoadingType.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/server/events/EventSigner.h"
#include "base/server/events/EventTransport.h"
#include "base/server/events/EventUploader.h"
#include "base/server/events/InventoryEvent.h"
#include "base/server/events/XmlEvent.h"
#include "platform/log/LogSystem.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kAgentDir = "/Library/Application Support/Velmora/Agent";
const zv::Uuid kAgent = zv::uuidLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301");

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "bench_events: {}\n", what);
  std::exit(1);
}

// A file inventory of the usual shape: file resources with their SHA-1 and SHA-256 keys.
zv::InventoryEvent sampleInventory(int files) {
  zv::InventoryEvent inventory{zv::AgentIdentifier(kAgent)};
  for (int i = 0; i < files; ++i)
    inventory.addResource("/Applications/Sample.app/Contents/MacOS/file-" + std::to_string(i),
                          "file-" + std::to_string(i),
                          {zv::FileHash(zv::HashAlgorithm::sha1(), std::string(28, 'A')),
                           zv::FileHash(zv::HashAlgorithm::sha256(), std::string(44, 'B'))},
                          zv::ResourceType::file());
  return inventory;
}

zv::XmlEvent envelope(const zv::InventoryEvent& inventory) {
  return zv::XmlEvent(zv::Uuid::random(), kAgent, zv::Uuid::random(),
                      zv::DataLoadingType::defaultType(), zv::Uuid::random(), inventory.element());
}

double seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 50;
  const int files = argc > 2 ? std::atoi(argv[2]) : 50;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  platform::LogSystem::setUpProgram({.programName = "bench_events"});
  testing_support::TempDir root("bench-events");
  platform::SystemRoot::setRootForTesting(root.path());
  const auto agentDirectory = platform::SystemRoot::resolve(kAgentDir);
  const auto certificates = testing_support::AgentCertificates::create(
      agentDirectory / "Certificates", kAgent.uuidString());
  fs::copy_file(ZV_XMLSECTOOL, agentDirectory / "zvxmlsectool");

  const zv::AgentConfiguration configuration{zv::RawConfig{}};
  auto signing = zv::SigningCertificate::make(*configuration.agentCertificate(),
                                              *configuration.agentPrivateKey());
  if (!signing) fail(signing.error().description());
  const auto signer = std::make_shared<zv::EventSigner>(configuration, *signing);
  const zv::EventTransport transport(std::make_shared<zv::EventUploader>(configuration), signer);
  const auto inventory = sampleInventory(files);

  // The same template, signed by the xmlsec1 command once per event.
  const auto algorithm = std::make_shared<zv::RsaSha256XmlSignatureAlgorithm>();
  auto prepared = signer->preparedXMLDocument(envelope(inventory), algorithm);
  if (!prepared) fail(zv::EventSigner::description(prepared.error()));
  const auto templateFile = root / "template.xml";
  const std::string templateText = (*prepared)->document().serialize();
  testing_support::writeFile(templateFile, templateText);
  const std::vector<std::string> xmlsec1{"xmlsec1", "--sign", "--privkey-pem",
                                         certificates.privateKey.string(), templateFile.string()};

  // Each kind in turn per round, so that a busy moment of the machine hits all three alike;
  // the best round of each counts.
  double systemSeconds = 1e300, signSeconds = 1e300, xmlsecSeconds = 1e300;
  transport.send(envelope(inventory));  // warm-up
  for (int round = 0; round < rounds; ++round) {
    // The system's path: every event signed by its own tool run and spooled.
    auto start = Clock::now();
    for (int i = 0; i < events; ++i)
      if (!transport.send(envelope(inventory))) fail("an event did not reach the spool");
    systemSeconds = std::min(systemSeconds, seconds(start));

    // The signing part of it alone: envelope, template and the tool run, no spool file.
    start = Clock::now();
    for (int i = 0; i < events; ++i)
      if (!signer->sign(envelope(inventory))) fail("an event could not be signed");
    signSeconds = std::min(signSeconds, seconds(start));

    start = Clock::now();
    for (int i = 0; i < events; ++i) {
      auto signedRun = platform::runCommand(xmlsec1);
      if (!signedRun || !signedRun->exitedWith(0)) fail("xmlsec1 could not sign the template");
    }
    xmlsecSeconds = std::min(xmlsecSeconds, seconds(start));
  }

  const auto spooled = std::distance(
      fs::directory_iterator(platform::SystemRoot::resolve(kAgentDir + "/Transfer/Ready")),
      fs::directory_iterator());
  fmt::print(
      "events: {} per round, best of {} rounds, file resources per event: {}, template: "
      "{} bytes, RSA-SHA256\n",
      events, rounds, files, templateText.size());
  fmt::print("system path (sign + spool):  {:8.1f} events/s  ({:.2f} ms each)\n",
             events / systemSeconds, 1000 * systemSeconds / events);
  fmt::print("  of which signing:          {:8.1f} events/s  ({:.2f} ms each)\n",
             events / signSeconds, 1000 * signSeconds / events);
  fmt::print("xmlsec1 --sign alone:        {:8.1f} events/s  ({:.2f} ms each)\n",
             events / xmlsecSeconds, 1000 * xmlsecSeconds / events);
  fmt::print("ratio system / xmlsec1:      {:8.2f}\n",
             (events / systemSeconds) / (events / xmlsecSeconds));
  fmt::print("spool files: {}\n", spooled);
  return spooled == events * rounds + 1 ? 0 : 1;
}
