/*
 * Prepares the surroundings of each transport test: certificates copied from a shared set into the
 * test's own root, a trust bundle that holds their authority, default session settings and a
 * running loopback server. The order in SetUp matters, since the server starts from the copied
 * data folder and the bundle is filled from the copied authority. TearDown stops the server and
 * restores the settings.
 */
#include "base/server/transport/tests/ServerTestFixture.h"

#include "base/config/names/Constants.h"
#include "base/server/transport/SessionManager.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/SharedFixtureFolder.h"

namespace transport_tests {
namespace {

// Used for both the agent's certificates and its configuration, so that the two agree.
const std::string kAgentId = "5D0C2A8E-3B1F-4C6A-9E7D-2F8B1A0C4D6E";
const std::string kTrustBundle = "/etc/ssl/certs/ca-certificates.crt";
const std::string kServerData = "/var/lib/devserver";

// A stem that is not listed, "dev-server" among them, gets the loopback names.
std::vector<std::string> namesOf(const std::string& stem) {
  if (stem == "other-host") return {std::string("DNS:") + ServerTestFixture::kOtherHost};
  if (stem == "trusted-domain")
    return {std::string("DNS:") + ServerTestFixture::kTrustedDomainHost};
  return devserver::DevCertificateAuthority::loopbackNames();
}

// The authority, its three server certificates and the agent's set, made once per build.
std::filesystem::path pki() {
  return testing_support::sharedFixtureFolder("transport-pki", [](const auto& folder) {
    auto authority = devserver::DevCertificateAuthority::openOrCreate(folder / "server" / "pki");
    // Failures here become exceptions, so a test cannot go on with an incomplete certificate set.
    if (!authority) throw std::runtime_error(authority.error());
    for (const std::string stem : {"dev-server", "other-host", "trusted-domain"})
      if (auto issued = authority->issue(stem, namesOf(stem)); !issued)
        throw std::runtime_error(issued.error());
    testing_support::AgentCertificates::create(folder / "agent", kAgentId);
  });
}

}  // namespace

void ServerTestFixture::SetUp() {
  const auto shared = pki();
  // Tests work on copies, so a change to one of these files does not reach the shared set.
  testing_support::copyFolder(shared / "server", root / kServerData);
  testing_support::copyFolder(
      shared / "agent",
      root / (std::string(zv::Constants::Directory::defaultAgentDirectoryPath) + "/Certificates"));
  setTrustBundle(authorityPem());
  // The manager is shared by the whole process, so settings are reset before and after each test
  // to keep one test's limits out of the next.
  zv::SessionManager::shared().setSettings({});
  server = startServer("dev-server");
}

void ServerTestFixture::TearDown() {
  // The server is still null if SetUp threw before starting it.
  if (server) server->stop();
  zv::SessionManager::shared().setSettings({});
}

std::unique_ptr<devserver::DevServer> ServerTestFixture::startServer(
    const std::string& certificateStem) {
  auto started = devserver::DevServer::start({.dataFolder = root / kServerData,
                                              .certificateStem = certificateStem,
                                              .certificateNames = namesOf(certificateStem)});
  if (!started) throw std::runtime_error(started.error());
  return std::move(*started);
}

std::unique_ptr<zv::AgentConfiguration> ServerTestFixture::configurationFor(
    const std::string& serverUrl, std::optional<std::int64_t> validate) {
  zv::RawConfig raw;
  raw.baseUrl = serverUrl;
  raw.agentId = zv::Uuid::parse(kAgentId);
  raw.validateServerCertificate = validate;
  return std::make_unique<zv::AgentConfiguration>(raw);
}

void ServerTestFixture::setTrustBundle(const std::string& pem) {
  testing_support::writeFile(root / kTrustBundle, pem);
}

std::string ServerTestFixture::authorityPem() const {
  return testing_support::readFile(root / kServerData / "pki" / "dev-ca.pem");
}

void ServerTestFixture::reply(const std::string& method, const std::string& path, int status,
                              const std::string& body) {
  reply(*server, method, path, status, body);
}

void ServerTestFixture::reply(devserver::DevServer& target, const std::string& method,
                              const std::string& path, int status, const std::string& body) {
  // Status and body are captured by value because the handler outlives this call.
  target.handle(method, path, [status, body](const httplib::Request&, httplib::Response& response) {
    response.status = status;
    // An empty body sets no content and no content type, leaving a bare status.
    if (!body.empty()) response.set_content(body, "application/json");
  });
}

}  // namespace transport_tests
