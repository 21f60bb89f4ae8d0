/*
 * Sends provisioning requests for one user and one group to the local security daemon and checks
 * that repeating them changes nothing. Before the daemon starts, the account root must be a
 * fixture, the two items must be of the right contract types, and the server's certificate must be
 * made known to the agent. The first request has to lead to a new event, which is verified and
 * printed. Three further requests must leave the checksums of the account files as they were and
 * spool no event. A broken expectation makes the exit status 1, but the remaining requests are
 * still sent.
 */
#include "testing/demo/DemoProvisioning.h"

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <thread>

#include "base/config/names/Constants.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/config/xpc/LocalSecurityXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "base/contracts/model/XmlBasedContractFactory.h"
#include "base/contracts/resources/ProvisionedUserGroupResourceContract.h"
#include "base/contracts/resources/ProvisionedUserResourceContract.h"
#include "base/security/DataDigest.h"
#include "base/security/SecurityUtilities.h"
#include "base/xml/XmlDocument.h"
#include "base/xml/XmlElement.h"
#include "platform/directory/DirectorySettings.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"
#include "testing/demo/DemoDaemonLog.h"
#include "testing/demo/DemoLocalSecurity.h"
#include "testing/support/ChildProcess.h"

namespace demo {
namespace {
// Named apart from the driver's other files, which are compiled in one batch with it.
namespace provisioning {

namespace fs = std::filesystem;
using Service = zv::RemoteXPCService<zv::LocalSecurityXPCProtocol>;
using ErrorAnswer = std::optional<platform::XpcError>;

// The policy the requests are made for, as the core daemon names the one that carries them.
constexpr const char* kPolicy = "0E0A0111-7C1D-4E2B-9A55-000000000111";
// These four are compared by checksum. Only the first three are also printed line by line.
constexpr const char* kAccountFiles[] = {"passwd", "shadow", "group", "gshadow"};

// An unreadable file gives an empty text instead of an error. For an item file this ends in the
// refusal in run, since an empty text is no contract.
std::string fileText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path agentDirectory() {
  return platform::SystemRoot::resolve(zv::Constants::Directory::defaultAgentDirectoryPath);
}

// Other files in the folder, whatever they are, do not count as events. A missing folder gives an
// empty list, since the iterator is not created for it.
std::vector<fs::path> spooledEvents() {
  std::vector<fs::path> files;
  const auto ready = agentDirectory() / "Transfer" / "Ready";
  if (fs::exists(ready))
    for (const auto& entry : fs::directory_iterator(ready))
      if (entry.path().filename().string().ends_with(".evt.xml")) files.push_back(entry.path());
  return files;
}

// The result has the same four keys on each call, so one result can be looked up with the keys of
// another. A file that is missing both times has the checksum of an empty text both times and
// counts as unchanged.
std::map<std::string, std::string> checksums(const fs::path& accounts) {
  std::map<std::string, std::string> sums;
  for (const auto* file : kAccountFiles) {
    const auto text = fileText(accounts / "etc" / file);
    sums[file] = zv::sha256Hexadecimal(std::span(
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  return sums;
}

// The lines of an account file whose first field is the name; in the shadow files the
// password hash is not shown.
std::vector<std::string> accountLines(const fs::path& accounts, const std::string& file,
                                      const std::string& name) {
  std::vector<std::string> lines;
  std::ifstream in(accounts / "etc" / file);
  for (std::string line; std::getline(in, line);) {
    // The colon belongs to the comparison: without it, "ann" would also match the line of "anna".
    if (!line.starts_with(name + ":")) continue;
    // Looks for the colon that ends the second field, starting just after the first one. For
    // "ann:HASH:19000" the name has 3 characters, the search starts at 4 and finds 8; the line
    // becomes "ann:(its password hash):19000".
    const auto second = line.find(':', name.size() + 1);
    if ((file == "shadow" || file == "gshadow") && second != std::string::npos)
      line = name + ":(its password hash)" + line.substr(second);
    lines.push_back(line);
  }
  return lines;
}

void printAccountLines(const fs::path& accounts, const std::string& user,
                       const std::string& group) {
  fmt::print("Their account lines in {}:\n", (accounts / "etc").string());
  // The user is looked up in two files and the group in one, so each pair carries its own name.
  for (const auto& [file, name] : std::vector<std::pair<std::string, std::string>>{
           {"passwd", user}, {"shadow", user}, {"group", group}}) {
    const auto lines = accountLines(accounts, file, name);
    if (lines.empty()) fmt::print("  {:<7} (no {})\n", file + ":", name);
    for (const auto& line : lines) fmt::print("  {:<7} {}\n", file + ":", line);
  }
}

// The server's certificate is trusted when the agent configuration names its thumbprint and the
// agent's keychain holds it, as the registration leaves them; only what is missing is added.
bool trustServer(const std::string& pemFile) {
  // This has to run before the daemon is started, so that the keychain and the configuration are
  // complete when it reads them. A second run finds both in place and changes neither.
  const auto certificate = zv::SecurityUtilities::certificateFromPemFile(pemFile);
  if (!certificate) {
    fmt::print("The server's certificate {} cannot be read: {}\n", pemFile,
               certificate.error().description());
    return false;
  }
  const auto thumbprint = certificate->sha1Fingerprint();
  // The fingerprint is the key for both places: it finds the certificate in the keychain here, and
  // it is compared with the one in the configuration below.
  if (!zv::SecurityUtilities::certificateWithFingerprint(thumbprint)) {
    const auto& der = certificate->data();
    if (const auto added = zv::SecurityUtilities::addCertificate(
            der, platform::PreferenceDomain::System);
        !added) {
      fmt::print("The server's certificate cannot be added to the keychain: {}\n",
                 added.error().description());
      return false;
    }
    fmt::print("The server's certificate was added to the agent's keychain.\n");
  }
  // Read from the saved file into an object of its own, so that saving it keeps the other settings
  // that the file holds.
  zv::AgentConfiguration configuration(std::string(zv::Constants::File::agentConfiguration));
  // A thumbprint that is not set differs from any text, so a configuration without one is updated
  // too.
  if (configuration.currentServerCertificateThumbprint() != thumbprint) {
    configuration.updateCurrentServerCertificateThumbprint(thumbprint);
    if (const auto saved =
            configuration.save(std::string(zv::Constants::File::agentConfiguration));
        !saved) {
      fmt::print("The agent configuration cannot be saved: {}\n", saved.error().message());
      return false;
    }
    fmt::print("The agent configuration names the server's certificate now.\n");
  }
  fmt::print("The server's certificate {} is trusted.\n", thumbprint);
  return true;
}

// Three outcomes are told apart: the call itself failed, the daemon answered without an error, or
// it answered with one. The outer result covers the first, the optional inside it the other two.
std::string answerText(const zv::XPCResult<ErrorAnswer>& answer) {
  if (!answer) return "no answer: " + answer.error().description;
  if (!*answer) return "no error";
  return fmt::format("error {} {}: {}", (*answer)->domain, (*answer)->code,
                     (*answer)->description);
}

// Which lists are filled decides which operation send chooses. At least one must hold an item,
// because send takes the first group when there is no user. The title is only for the output.
struct Request {
  std::string title;
  std::vector<std::string> users;
  std::vector<std::string> groups;
};

// Operation 2 with both items, or 5 or 6 with one item alone.
zv::XPCResult<ErrorAnswer> send(const Request& request) {
  // Each request has a connection of its own, and get() waits for the daemon's answer, so requests
  // do not overlap.
  const auto service = Service::connect(zv::MachServiceName::localSecurity());
  const auto policy = zv::uuidLiteral(kPolicy);
  return service
      .withValueCompletion<ErrorAnswer>([&](auto& proxy, auto completion) {
        if (!request.users.empty() && !request.groups.empty())
          proxy.call(&zv::LocalSecurityXPCProtocol::provisionSecurity, policy, request.users,
                     request.groups, completion);
        else if (!request.users.empty())
          proxy.call(&zv::LocalSecurityXPCProtocol::provisionLocalUser, policy,
                     request.users.front(), completion);
        else
          proxy.call(&zv::LocalSecurityXPCProtocol::provisionLocalGroup, policy,
                     request.groups.front(), completion);
      })
      .get();
}

// Returns the first file that is missing from the earlier listing, or nothing once the time is up.
// The listing must be taken before the request is sent, or its event would count as old.
std::optional<fs::path> newEvent(const std::vector<fs::path>& before,
                                 std::chrono::milliseconds wait) {
  // The steady clock is used so that a change of the system time neither shortens nor lengthens
  // the wait.
  const auto until = std::chrono::steady_clock::now() + wait;
  do {
    for (const auto& file : spooledEvents())
      if (std::ranges::find(before, file) == before.end()) return file;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < until);
  return std::nullopt;
}

// The event's accounts and their rows (c2 of a password row is the new password, encrypted for
// the server).
void printEvent(const fs::path& file) {
  // The signature is checked by an outside program against the agent's own certificate,
  // independently of the agent's code. If xmlsec1 cannot be started, the output is the same as for
  // a signature that does not verify.
  const auto checked = platform::runCommand(
      {"xmlsec1", "--verify", "--pubkey-cert-pem",
       (agentDirectory() / "Certificates/SelfSigned.cer").string(), file.string()});
  fmt::print("The event {} ({}):\n", file.filename().string(),
             checked && checked->exitedWith(0) ? "xmlsec1 verifies its signature"
                                               : "xmlsec1 does NOT verify its signature");
  auto document = zv::XmlDocument::parse(fileText(file));
  if (!document) {
    fmt::print("  no XML: {}\n", document.error().description());
    return;
  }
  const auto root = *zv::XmlElement::rootOf(zv::XmlTree::adopt(std::move(*document)));
  // Matching by local-name() finds the elements whatever XML namespace they are in. A plain
  // element name in XPath would match only those in none.
  for (const auto& item :
       root.select("//*[local-name()='resourceItem']").value_or(std::vector<zv::XmlElement>{})) {
    const auto name = item.firstChildElement("name");
    if (!name) continue;
    fmt::print("  {}\n", name->text());
    for (const auto& row :
         item.select(".//*[local-name()='row']").value_or(std::vector<zv::XmlElement>{})) {
      auto text = row.serialize();
      // Cuts the text after the first closing bracket, so only the row's opening tag with its
      // attributes is shown and its children are left out.
      if (const auto end = text.find('>'); end != std::string::npos) text.resize(end + 1);
      fmt::print("    {}\n", text);
    }
  }
}

// Names the items' accounts; nothing when an item is not the contract it should be.
template <typename Contract>
std::optional<std::string> accountNameOf(const std::string& text) {
  const auto contract = zv::XmlBasedContractFactory::shared().makeContract(text);
  if (!contract) return std::nullopt;
  // The factory returns the type that the text describes. The cast gives null for another one, so
  // a group item passed in the user's place is refused here.
  const auto typed = std::dynamic_pointer_cast<const Contract>(*contract);
  if (!typed) return std::nullopt;
  return typed->accountName();
}

int run(const std::string& program, const std::string& serverCertificate,
        const std::string& userItem, const std::string& groupItem) {
  const auto settings = platform::DirectorySettings::current();
  // Provisioning changes the account files under this root. With the root at "/", those would be
  // the accounts of the machine that runs the demo, so the run ends before anything is touched.
  if (settings.refusal || settings.accountRoot == fs::path("/")) {
    fmt::print("Not provisioning: {}\n",
               settings.refusal.value_or("the directory settings name the machine's own accounts; "
                                         "only a fixture account root is changed here"));
    return 1;
  }
  const auto accounts = settings.accountRoot;
  const auto user = fileText(userItem);
  const auto group = fileText(groupItem);
  const auto userName = accountNameOf<zv::ProvisionedUserResourceContract>(user);
  const auto groupName = accountNameOf<zv::ProvisionedUserGroupResourceContract>(group);
  if (!userName || !groupName) {
    fmt::print("{} is no provisioned-user item or {} no provisioned-group item.\n", userItem,
               groupItem);
    return 1;
  }
  // The last step before the child is started: a failure up to here can return directly, as there
  // is no process to stop yet.
  if (!trustServer(serverCertificate)) return 1;

  testing_support::ChildProcess daemon({program});
  int status = waitForLocalSecurity() ? 0 : 1;
  if (status == 0) {
    auto before = spooledEvents();
    // The request is sent while the arguments of this print are evaluated, so the answer is
    // already there when the line appears and the account lines below show the state after it.
    fmt::print("\nProvisioning user {} and group {} (one request, operation 2): {}\n", *userName,
               *groupName, answerText(send({"", {user}, {group}})));
    printAccountLines(accounts, *userName, *groupName);
    // The event is a required result of the first request; if none comes within 30 seconds, the
    // run counts as failed.
    if (const auto event = newEvent(before, std::chrono::seconds(30))) {
      printEvent(*event);
    } else {
      fmt::print("No event was spooled.\n");
      status = 1;
    }
    // The accounts now exist as the items describe them, so these requests are expected to find
    // nothing to do. Together they go through the three branches of send.
    const std::vector<Request> again{
        {"the same request again (operation 2)", {user}, {group}},
        {"the user alone (operation 5)", {user}, {}},
        {"the group alone (operation 6)", {}, {group}}};
    for (const auto& request : again) {
      // Both snapshots are taken anew for each request, so an effect is reported under the request
      // that caused it and not again under the next.
      before = spooledEvents();
      const auto sums = checksums(accounts);
      fmt::print("\nSending {}: {}\n", request.title, answerText(send(request)));
      for (const auto& [file, sum] : checksums(accounts)) {
        const bool same = sum == sums.at(file);
        // Only the first 16 digits are printed to keep the line short; the comparison above uses
        // the whole checksum.
        fmt::print("  {:<8} sha256 {} {}\n", file, sum.substr(0, 16),
                   same ? "unchanged" : "CHANGED");
        if (!same) status = 1;
      }
      // The daemon answers once its work is done, events included; a moment more for safety.
      const auto event = newEvent(before, std::chrono::milliseconds(500));
      fmt::print("  {}\n", event ? "a new event: " + event->filename().string() : "no new event");
      // Here the meaning is the reverse of the first request: a new event says that something was
      // done, and that is a failure.
      if (event) status = 1;
    }
  } else {
    fmt::print("zvlocalsecurityd (pid {}) does not answer.\n", daemon.pid());
  }
  // Both branches come here, so the child is also stopped when it never answered. Its log and
  // standard error are printed after the wait.
  daemon.kill(SIGTERM);
  daemon.wait();

  printDaemonRunLog("zvlocalsecurityd", daemon.pid());
  if (status != 0) fmt::print("standard error: {}\n", daemon.standardError());
  return status;
}

}  // namespace provisioning
}  // namespace

// The one entry point with external linkage; the work stays in the inner namespace, whose helper
// names are also used in the driver's other files.
int showProvisioning(const std::string& program, const std::string& serverCertificate,
                     const std::string& userItem, const std::string& groupItem) {
  return provisioning::run(program, serverCertificate, userItem, groupItem);
}

}  // namespace demo
