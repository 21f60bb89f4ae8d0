/*
 * Runs the event processor daemon once over a small prepared database and shows what it did. Rows
 * are written before the daemon starts, a request over its socket triggers the processing, and the
 * daemon is stopped before its log is read. The result is 0 only when the daemon answered true.
 */
#include "testing/demo/DemoEventProcessor.h"

#include <fmt/format.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/EventProcessorXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "base/security/AccountSecurityIdentifiers.h"
#include "base/security/HashAlgorithm.h"
#include "enforcement/execution/QELEventController.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/ChildProcess.h"

namespace demo {
namespace {

namespace fs = std::filesystem;

// The feedback and justification rows all carry this policy id, so they belong to one policy.
constexpr const char* kPolicy = "0E0A0005-7C1D-4E2B-9A55-000000000005";

// When the database cannot be opened, nothing is written and the demo goes on without the rows or
// the summary line.
void writeRows() {
  auto writer = qel::QELEventController::create(qel::QELEventController::defaultDatabasePath());
  if (!writer) return;
  const auto root = zv::AccountSecurityIdentifiers::forUserId(0);
  const std::string sid = root ? root->stringValue() : "S-1-5-18";
  // Hashes are keyed by the algorithm's id in text form, not by its name.
  const qel::QELFileHashes hashes = {
      {zv::HashAlgorithm::sha256().uuid().uuidString(),
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}};
  writer->addKnownFile("/usr/bin/sudo", false);
  writer->addRights({"system.privilege.admin"}, "/usr/bin/sudo");
  writer->addFeedbackEvent(kPolicy, hashes, "/usr/bin/sudo", sid, "sudo -i");
  writer->addFeedbackEvent(kPolicy, hashes, "/usr/bin/passwd", sid, "passwd");
  writer->addJustificationEvent(kPolicy, hashes, "/usr/bin/sudo", sid,
                                "Installing the printer driver", "sudo installer");
  fmt::print("Event database {}: 2 action rows, 1 justification row, 1 known file\n",
             qel::QELEventController::defaultDatabasePath().string());
}

// Keeps three outcomes apart: nothing when the call failed, otherwise the daemon's own true or
// false. get() blocks until the completion has delivered one of them.
std::optional<bool> processEvents() {
  const auto service = zv::RemoteXPCService<zv::EventProcessorXPCProtocol>::connect(
      zv::MachServiceName::eventProcessor());
  const auto answer = service
                          .withValueCompletion<bool>([](auto& proxy, auto completion) {
                            proxy.call(&zv::EventProcessorXPCProtocol::processEvents, completion);
                          })
                          .get();
  if (!answer) return std::nullopt;
  return *answer;
}

}  // namespace

int showEventProcessor(const std::string& program) {
  writeRows();
  testing_support::ChildProcess daemon({program});
  const auto socket = platform::SystemRoot::resolve("/var/run/velmora/" +
                                                    zv::MachServiceName::eventProcessor().rawValue);
  // The socket file appearing is the sign that the daemon is up. 200 tries of 50 ms allow about 10
  // seconds; after that the request is made anyway, and a failure is reported below.
  for (int attempt = 0; attempt < 200 && !fs::exists(socket); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto processed = processEvents();
  // The order matters: waiting for the exit after SIGTERM lets the daemon write its last lines
  // before the log is opened.
  daemon.kill(SIGTERM);
  daemon.wait();

  const auto logFile = platform::SystemRoot::resolve("/var/log/velmora/zveventprocessord.log");
  fmt::print("\nzveventprocessord (pid {}) log, {}:\n", daemon.pid(), logFile.string());
  std::ifstream log(logFile);
  // This demo's own connection also causes a log line, which is left out. Lines are not filtered
  // by pid, so those of earlier runs appear too.
  for (std::string line; std::getline(log, line);)
    if (line.find("Received connection request") == std::string::npos) fmt::print("  {}\n", line);
  // No answer is explained by the daemon's standard error, while an answer of false is printed as
  // such; both give 1.
  if (!processed) {
    fmt::print("zveventprocessord did not answer: {}\n", daemon.standardError());
    return 1;
  }
  fmt::print("zveventprocessord answered {}; it is stopped.\n", *processed);
  return *processed ? 0 : 1;
}

}  // namespace demo
