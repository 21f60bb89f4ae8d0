/*
 * Sends one sample inventory event through the agent's own signing and upload classes, then has
 * the xmlsec1 command check the resulting file independently. The steps depend on each other: the
 * signing tool and certificate set must be in place before the transport is built, and the event's
 * id leads to the spooled file. Each failed step prints its reason and yields 1; success yields 0.
 */
#include "testing/demo/DemoEvent.h"

#include <fmt/format.h>

#include <exception>
#include <filesystem>

#include "base/config/names/Constants.h"
#include "base/config/names/DataLoadingType.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/server/events/EventSigner.h"
#include "base/server/events/EventTransport.h"
#include "base/server/events/EventUploader.h"
#include "base/server/events/InventoryEvent.h"
#include "base/server/events/XmlEvent.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"

namespace demo {
namespace {

namespace fs = std::filesystem;

// The signing tool, where the installer puts it.
void installSigningTool() {
  // The path is resolved under the system root, whose folders may not exist yet, and a copy left
  // by an earlier run is overwritten.
  const auto tool = platform::SystemRoot::resolve(zv::Constants::File::xmlSecTool);
  fs::create_directories(tool.parent_path());
  fs::copy_file(ZV_XMLSECTOOL, tool, fs::copy_options::overwrite_existing);
}

// Event ids are random, so repeated runs spool under different names. A configuration without a
// platform id gives the zero id. The inventory is read here through element(), so its resources
// must be added before this call.
zv::XmlEvent sampleEvent(const zv::AgentConfiguration& configuration,
                         const zv::InventoryEvent& inventory) {
  return zv::XmlEvent(zv::Uuid::random(), configuration.agentId(),
                      configuration.platformId().value_or(zv::Uuid::zero()),
                      zv::DataLoadingType::defaultType(), zv::Uuid::random(), inventory.element());
}

int spool() {
  const std::string agentDirectory(zv::Constants::Directory::defaultAgentDirectoryPath);
  const auto realAgentDirectory = platform::SystemRoot::resolve(agentDirectory);
  installSigningTool();

  // The certificate set is the one the core daemon made at its start.
  const zv::AgentConfiguration configuration(std::string(zv::Constants::File::agentConfiguration));
  // Both halves are needed, and the dereferences below rely on this check.
  if (!configuration.agentCertificate() || !configuration.agentPrivateKey()) {
    fmt::print("The agent certificate set could not be read; the core daemon makes it.\n");
    return 1;
  }
  auto signing = zv::SigningCertificate::make(*configuration.agentCertificate(),
                                              *configuration.agentPrivateKey());
  if (!signing) {
    fmt::print("Signing certificate: {}\n", signing.error().description());
    return 1;
  }
  // The uploader and signer work from the same configuration, and the signer also gets the
  // certificate made above.
  const zv::EventTransport transport(std::make_shared<zv::EventUploader>(configuration),
                                     std::make_shared<zv::EventSigner>(configuration, *signing));
  zv::InventoryEvent inventory(configuration);
  inventory.addResource("/usr/bin/true", "true", {}, zv::ResourceType::file());
  const auto event = sampleEvent(configuration, inventory);
  if (!transport.send(event)) {
    fmt::print("The sample event did not reach the spool; see the log.\n");
    return 1;
  }

  // The file is found by name, not by listing the folder: the event id plus the uploader's suffix,
  // in Transfer/Ready. Events spooled by others are therefore not mistaken for this one.
  const auto file = platform::SystemRoot::resolve(agentDirectory + "/Transfer/Ready") /
                    (event.eventId().uuidString() + std::string(zv::EventUploader::kFileSuffix));
  // Verification uses the public certificate stored on disk, so it also shows that the private key
  // used for signing belongs to that certificate.
  auto checked = platform::runCommand(
      {"xmlsec1", "--verify", "--pubkey-cert-pem",
       (realAgentDirectory / "Certificates/SelfSigned.cer").string(), file.string()});
  // Two failures meet here: the command could not be run, which leaves only the runner's error, or
  // it ran and exited with something other than 0, in which case its standard error explains why.
  if (!checked || !checked->exitedWith(0)) {
    fmt::print("xmlsec1 did not verify {}: {}\n", file.string(),
               checked ? checked->standardError : checked.error());
    return 1;
  }
  fmt::print("\nSpooled event:      {}\n", file.filename().string());
  fmt::print("Verified by:        xmlsec1 --verify --pubkey-cert-pem\n");
  return 0;
}

}  // namespace

int spoolSampleEvent() {
  // Filesystem calls such as create_directories and copy_file throw on failure; catching here
  // turns that into the same printed message and result 1 as the other failures.
  try {
    return spool();
  } catch (const std::exception& failure) {
    fmt::print("The sample event could not be prepared: {}\n", failure.what());
    return 1;
  }
}

}  // namespace demo
