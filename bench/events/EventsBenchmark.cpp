// The signing of events, against the xmlsec1 command signing the very same template with the
// very same key, rounds alternating (min and median of each round's ratio). Both commands run
// with SSL_CERT_FILE=/dev/null, so neither pays for the system's certificate bundle.
//
// - one zvxmlsectool run against one xmlsec1 --sign run (wall time and the child's CPU time);
// - the system's signing path (envelope, template, one tool run) against xmlsec1;
// - spooling reported apart: the event transport (signing and spool file) against signing alone;
// - where one signature's time goes: process start and library set-up (the tool run without
//   arguments), and in this process key load, canonicalisation and the RSA signature.
//
//   bench_events [events per round, default 20] [file resources per event, default 50]
//                [rounds, default 7]
#include <fmt/format.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/config/names/Constants.h"
#include "base/config/names/DataLoadingType.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/server/events/EventSigner.h"
#include "base/server/events/EventTransport.h"
#include "base/server/events/EventUploader.h"
#include "base/server/events/InventoryEvent.h"
#include "base/server/events/XmlEvent.h"
#include "base/xml/XmlCanonicalizer.h"
#include "base/xml/XmlDocument.h"
#include "bench/support/BenchArguments.h"
#include "bench/support/Series.h"
#include "platform/log/LogSystem.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

const std::string kAgentDir = "/Library/Application Support/Velmora/Agent";
// This one id goes into the inventory, every envelope and the certificates made in main, so all
// three name the same agent.
const zv::Uuid kAgent = zv::uuidLiteral("3F2504E0-4F89-11D3-9A0C-0305E82C3301");

// Exit status 1 is shared with a wrong spool count at the end of main. Since this never returns,
// callers can use a result straight after their check without an else branch.
[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "bench_events: {}\n", what);
  std::exit(1);
}

// A file inventory of the usual shape: file resources with their SHA-1 and SHA-256 keys.
zv::InventoryEvent sampleInventory(int files) {
  zv::InventoryEvent inventory{zv::AgentIdentifier(kAgent)};
  // The index makes path and name differ for each resource, while the two hash values repeat. The
  // strings are as long as padded Base64 of the digests: 20 bytes give 28 characters, 32 bytes
  // give 44.
  for (int i = 0; i < files; ++i)
    inventory.addResource("/Applications/Sample.app/Contents/MacOS/file-" + std::to_string(i),
                          "file-" + std::to_string(i),
                          {zv::FileHash(zv::HashAlgorithm::sha1(), std::string(28, 'A')),
                           zv::FileHash(zv::HashAlgorithm::sha256(), std::string(44, 'B'))},
                          zv::ResourceType::file());
  return inventory;
}

// Each call draws three fresh random ids around the same payload. The timed loops call this for
// every event, so building the envelope counts towards the system's signing figure.
zv::XmlEvent envelope(const zv::InventoryEvent& inventory) {
  return zv::XmlEvent(zv::Uuid::random(), kAgent, zv::Uuid::random(),
                      zv::DataLoadingType::defaultType(), zv::Uuid::random(), inventory.element());
}

// RUSAGE_CHILDREN covers only children that have ended and been waited for, and it adds up over
// the life of the process. A single reading therefore means little; callers take the difference of
// two.
double childCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  // Whole seconds and microseconds are summed apart, which needs no carry: 1 s 600000 us of user
  // time and 0 s 700000 us of system time give 1 + 1.3 = 2.3 s.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

struct RunFigures {
  double wall = 0;  // seconds per run
  double cpu = 0;   // the children's CPU seconds per run
};

// `count` runs of a command; `expected` is the exit status it must end with.
RunFigures runEach(const std::vector<std::string>& command, int count, int expected = 0) {
  const double cpuBefore = childCpuSeconds();
  const double wall = bench::secondsOf([&] {
    for (int i = 0; i < count; ++i) {
      auto run = platform::runCommand(command);
      // A command that fails early would look fast, so a wrong exit status ends the bench instead
      // of entering the figures.
      if (!run || !run->exitedWith(expected)) fail(command[0] + " did not end as expected");
    }
  });
  // The second CPU reading must come after all the runs. Both figures are means: 20 runs that used
  // 0.5 s of CPU give 0.025 s each.
  return {wall / count, (childCpuSeconds() - cpuBefore) / count};
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The empty braces are the end iterator. A file that cannot be opened gives an empty string, not
  // an error.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

EVP_PKEY* genericKey(const std::string& pem) {
  // The BIO reads the caller's bytes in place, so pem has to stay alive until BIO_free. The key
  // returned is independent of both, and the caller must free it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

// As the tool reads it: a decoder for RSA keys in PEM only.
EVP_PKEY* rsaKey(const std::string& pem) {
  EVP_PKEY* key = nullptr;
  // The decoder is given the address of key and stores its result there. If decoding yields
  // nothing, key stays null, which signOnce checks for; otherwise the caller owns it.
  OSSL_DECODER_CTX* decoder = OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA",
                                                            EVP_PKEY_KEYPAIR, nullptr, nullptr);
  // OSSL_DECODER_from_data moves the pointer forward and lowers the length as it consumes input,
  // so it gets local copies of both.
  const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  std::size_t length = pem.size();
  OSSL_DECODER_from_data(decoder, &data, &length);
  OSSL_DECODER_CTX_free(decoder);
  return key;
}

// One RSA-SHA256 signature with a key loaded just before, as in a run of its own (its first
// signature also sets up the key's blinding).
void signOnce(const std::string& pem, const std::string& input) {
  EVP_PKEY* key = rsaKey(pem);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  unsigned char signature[1024];
  // On the way in this is the buffer's capacity, on the way out the signature's size. An RSA
  // signature is as long as the key's modulus, so 1024 bytes hold one from a key of up to 8192
  // bits.
  std::size_t length = sizeof signature;
  if (key == nullptr || EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context, signature, &length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    fail("cannot sign in process");
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
}

void printSeries(const char* name, const bench::Series& series) {
  fmt::print("{:<52} min {:6.2f}  median {:6.2f}\n", name, series.min(), series.median());
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = bench::readBenchArguments(
      argc, argv, "bench_events",
      "The signing of events, against the xmlsec1 command signing the same template with the "
      "same key.",
      {{"events", "events per round", 20},
       {"files", "file resources per event", 50},
       {"rounds", "rounds", 7}});
  const int events = static_cast<int>(arguments.numbers[0]);
  const int files = static_cast<int>(arguments.numbers[1]);
  const int rounds = static_cast<int>(arguments.numbers[2]);
  ::setenv("SSL_CERT_FILE", "/dev/null", 1);
  platform::LogSystem::setUpProgram({.programName = "bench_events"});
  testing_support::TempDir root("bench-events");
  // This has to precede the resolve calls below, so that certificates, tool and spool all land
  // under the temporary directory.
  platform::SystemRoot::setRootForTesting(root.path());
  const auto agentDirectory = platform::SystemRoot::resolve(kAgentDir);
  const auto certificates = testing_support::AgentCertificates::create(
      agentDirectory / "Certificates", kAgent.uuidString());
  const auto tool = platform::SystemRoot::resolve(zv::Constants::File::xmlSecTool);
  // copy_file does not create missing parent directories, so the tool's folder must exist first.
  fs::create_directories(tool.parent_path());
  fs::copy_file(ZV_XMLSECTOOL, tool);

  const zv::AgentConfiguration configuration{zv::RawConfig{}};
  auto signing = zv::SigningCertificate::make(*configuration.agentCertificate(),
                                              *configuration.agentPrivateKey());
  if (!signing) fail(signing.error().description());
  // The transport holds this same signer, so signing alone and signing with spooling differ by the
  // transport's work, not by the key or the set-up.
  const auto signer = std::make_shared<zv::EventSigner>(configuration, *signing);
  const zv::EventTransport transport(std::make_shared<zv::EventUploader>(configuration), signer);
  const auto inventory = sampleInventory(files);

  // One template, signed by both commands with the same key.
  const auto algorithm = std::make_shared<zv::RsaSha256XmlSignatureAlgorithm>();
  auto prepared = signer->preparedXMLDocument(envelope(inventory), algorithm);
  if (!prepared) fail(zv::EventSigner::description(prepared.error()));
  const auto templateFile = root / "template.xml";
  // The text is kept as well as written out: the commands read the file, and the canonicalisation
  // timing further down parses this string.
  const std::string templateText = (*prepared)->document().serialize();
  testing_support::writeFile(templateFile, templateText);
  const std::vector<std::string> xmlsec1{"xmlsec1", "--sign", "--privkey-pem",
                                         certificates.privateKey.string(), templateFile.string()};
  const std::vector<std::string> zvtool{
      tool.string(), "sign", "--privkey",
      certificates.privateKey.string() + "," + certificates.certificate.string(),
      templateFile.string()};

  bench::Series toolWall, toolCpu, systemSigning, spoolShare;
  // These start far above any real time, so the first round's figure always replaces them.
  double xmlsecBest = 1e300, toolBest = 1e300, signBest = 1e300, sendBest = 1e300;
  double xmlsecCpuBest = 1e300, toolCpuBest = 1e300;
  // This event goes through the whole path before timing begins. It also leaves one spool file,
  // which the count at the end allows for.
  if (!transport.send(envelope(inventory))) fail("warm-up event did not reach the spool");
  for (int round = 0; round < rounds; ++round) {
    RunFigures xmlsec, zv;
    double sign = 0, send = 0;
    for (int turn = 0; turn < 4; ++turn) {
      // The starting command shifts by one each round: round 0 runs 0, 1, 2, 3 and round 1 runs 1,
      // 2, 3, 0. Four turns visit each case exactly once, so all four figures are set before the
      // ratios are taken.
      switch ((round + turn) % 4) {
        case 0:
          xmlsec = runEach(xmlsec1, events);
          break;
        case 1:
          zv = runEach(zvtool, events);
          break;
        case 2:
          sign = bench::secondsOf([&] {
                   for (int i = 0; i < events; ++i)
                     if (!signer->sign(envelope(inventory))) fail("an event could not be signed");
                 }) /
                 events;
          break;
        default:
          send = bench::secondsOf([&] {
                   for (int i = 0; i < events; ++i)
                     if (!transport.send(envelope(inventory))) fail("an event was not spooled");
                 }) /
                 events;
          break;
      }
    }
    // Each ratio uses two figures of the same round, so a slow spell on the machine weighs on both
    // sides. 12 ms against 10 ms gives 1.2.
    toolWall.add(zv.wall / xmlsec.wall);
    toolCpu.add(zv.cpu / xmlsec.cpu);
    systemSigning.add(sign / xmlsec.wall);
    spoolShare.add(send / sign);
    // The bests are kept separately and may come from different rounds, so their quotient need not
    // equal the smallest ratio printed.
    xmlsecBest = std::min(xmlsecBest, xmlsec.wall);
    toolBest = std::min(toolBest, zv.wall);
    xmlsecCpuBest = std::min(xmlsecCpuBest, xmlsec.cpu);
    toolCpuBest = std::min(toolCpuBest, zv.cpu);
    signBest = std::min(signBest, sign);
    sendBest = std::min(sendBest, send);
  }

  // Where one signature's time goes.
  bench::Series start, xmlsecStart, genericLoad, rsaLoad, canonical, rsa;
  const std::string pem = fileText(certificates.privateKey);
  auto document = zv::XmlDocument::parse(templateText);
  if (!document) fail("the template does not parse");
  for (int round = 0; round < rounds; ++round) {
    // Without arguments the tool must exit with 3; any other status ends the bench.
    start.add(runEach({tool.string()}, events, 3).wall);
    xmlsecStart.add(runEach({"xmlsec1", "--version"}, events).wall);
    // Freeing the key is timed in both loaders, which keeps them comparable and lets the load
    // figure be subtracted from signOnce, which also frees its key.
    genericLoad.add(bench::secondsPerCall([&] { EVP_PKEY_free(genericKey(pem)); }));
    rsaLoad.add(bench::secondsPerCall([&] { EVP_PKEY_free(rsaKey(pem)); }));
    canonical.add(bench::secondsPerCall([&] {
      if (!zv::XmlCanonicalizer::canonicalForm(document->handle(), nullptr, nullptr))
        fail("no canonical form");
    }));
    // signOnce loads its own key, so this round's load time is taken off: 1.5 ms less 0.1 ms
    // leaves 1.4 ms. rsaLoad must therefore be added to first. Building the 600-byte input stays
    // in the figure.
    rsa.add(bench::secondsPerCall([&] { signOnce(pem, std::string(600, 'x')); }) -
            rsaLoad.values.back());
  }

  const auto spooled = std::distance(
      fs::directory_iterator(platform::SystemRoot::resolve(kAgentDir + "/Transfer/Ready")),
      fs::directory_iterator());
  fmt::print(
      "{} events per kind and round, {} rounds in turn; {} file resources per event, template "
      "{} bytes, RSA-SHA256; SSL_CERT_FILE=/dev/null\n\n",
      events, rounds, files, templateText.size());
  fmt::print(
      "best per event: xmlsec1 --sign {:.2f} ms (CPU {:.2f} ms), zvxmlsectool sign {:.2f} "
      "ms (CPU {:.2f} ms),\n  system signing {:.2f} ms, system signing and spooling {:.2f} "
      "ms\n\n",
      1e3 * xmlsecBest, 1e3 * xmlsecCpuBest, 1e3 * toolBest, 1e3 * toolCpuBest, 1e3 * signBest,
      1e3 * sendBest);
  printSeries("zvxmlsectool run / xmlsec1 run, wall time", toolWall);
  printSeries("zvxmlsectool run / xmlsec1 run, CPU time", toolCpu);
  printSeries("system signing path / xmlsec1 run", systemSigning);
  printSeries("signing and spooling / signing alone", spoolShare);
  fmt::print("\nwhere a signature goes (medians, ms):\n");
  fmt::print("  process start and library set-up: zvxmlsectool {:.2f}, xmlsec1 --version {:.2f}\n",
             1e3 * start.median(), 1e3 * xmlsecStart.median());
  fmt::print("  key load: RSA-only decoder {:.3f}, generic PEM reader {:.3f}\n",
             1e3 * rsaLoad.median(), 1e3 * genericLoad.median());
  fmt::print("  canonicalisation of the template: {:.3f}\n", 1e3 * canonical.median());
  fmt::print("  RSA-SHA256 signature, fresh key (blinding set-up included): {:.3f}\n",
             1e3 * rsa.median());
  fmt::print("spool files: {}\n", spooled);
  // Only transport.send is expected to leave files, one per event plus the warm-up: 20 events in 7
  // rounds make 141. Any other count turns the exit status to 1, although the figures are already
  // printed.
  return spooled == events * rounds + 1 ? 0 : 1;
}
