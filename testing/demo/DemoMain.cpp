// The run script's driver: shows what the agent knows about this machine and its settings, read
// through the agent's own code, with its files inside the system root the script chose.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string_view>
#include <thread>

#include "base/config/identity/AgentIdentifier.h"
#include "base/config/identity/IOKitRegistry.h"
#include "base/config/identity/MachineIdentityRecord.h"
#include "base/config/identity/SystemConfig.h"
#include "base/config/names/Constants.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/config/xpc/ClientXPCProtocol.h"
#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "base/contracts/actions/DisplayAdvancedMessageContract.h"
#include "base/contracts/model/XmlBasedContractFactory.h"
#include "base/server/catalogues/ClientItemType.h"
#include "platform/log/LogSystem.h"
#include "platform/process/CommandRunner.h"
#include "platform/process/ProgramCommandLine.h"
#include "platform/root/SystemRoot.h"
#include "testing/demo/DemoEvent.h"
#include "testing/demo/DemoEventProcessor.h"
#include "testing/demo/DemoFileInventory.h"
#include "testing/demo/DemoLocalSecurity.h"
#include "testing/demo/DemoProvisioning.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/InstalledAgentPrograms.h"

namespace {

// The root and the agent identifier are printed before the step that can fail, so they appear even
// when the machine facts cannot be read. The return value becomes the program's exit status.
int printMachineFacts() {
  const zv::AgentIdentifier agent;
  fmt::print("System root:        {}\n", platform::SystemRoot::root().string());
  fmt::print("Agent identifier:   {}\n", agent.guidString());
  auto config = zv::SystemConfig::make();
  if (!config) {
    fmt::print("Machine facts:      {}\n", config.error().description());
    return 1;
  }
  fmt::print("Computer name:      {}\n", config->computerNameValue());
  fmt::print("Host name:          {}\n", config->hostname());
  fmt::print("Boot volume:        {}\n", config->bootVolumeName());
  fmt::print("Directory domain:   {}\n", config->domainNameValue().value_or("(none)"));
  // An unreadable serial number is no failure of the whole: its error text is printed in place of
  // the number and the status stays 0.
  auto serial = zv::IOKitRegistry::serialNumber();
  fmt::print("Serial number:      {}\n", serial ? *serial : serial.error().description());
  return 0;
}

// An installer's input file as a fresh installation leaves it, migrated into the agent
// configuration as the core daemon does at its first start.
int printSampleConfiguration() {
  namespace C = zv::Constants::File;
  // The path is resolved here because the file is written with plain streams, which know nothing
  // of the system root. The folders above it may not exist in a fresh root and are made first.
  const auto installer = platform::SystemRoot::resolve(C::agentConfig);
  std::filesystem::create_directories(installer.parent_path());
  // The stream is a temporary that is closed at the end of this statement, so the text is on disk
  // before the migration reads it.
  std::ofstream(installer) << R"({"dkwBaseUrl": "https://localhost:8443/Console",
    "installCode": "DEMO-INSTALL-CODE", "platformId": "2F0B3A61-1C9E-4B7A-9A53-7E1D0C5B8A42"})";
  auto& configuration = zv::AgentConfiguration::shared();
  configuration.completeSetup();
  // The migration gets the constant paths as they are, not the resolved one used for writing
  // above.
  if (auto migrated = configuration.migrate(std::string(C::agentConfig), std::string(C::qelConfig),
                                            std::string(C::agentConfiguration));
      !migrated) {
    fmt::print("Configuration migration failed: {}\n", migrated.error().message());
    return 1;
  }
  fmt::print("\n");
  configuration.printDescription(std::cout);
  // Printed on its own after the description; "empty" stands for a path that is not set.
  fmt::print(" clientItemsDatabasePath: {}\n",
             configuration.clientItemsDatabasePath().value_or("empty"));
  return 0;
}

// The protocol picks the service name at compile time. Any protocol other than CoreXPCProtocol
// goes to the core client service, so another protocol served elsewhere needs a branch of its own.
template <typename Protocol>
zv::RemoteXPCService<Protocol> connect() {
  if constexpr (std::is_same_v<Protocol, zv::CoreXPCProtocol>)
    return zv::RemoteXPCService<Protocol>::connect(zv::MachServiceName::core());
  else
    return zv::RemoteXPCService<Protocol>::connect(zv::MachServiceName::coreClient());
}

// One call over a fresh connection to the core daemon; nothing when it does not answer. The
// call is an operation without arguments, or a function that sends one with its arguments.
template <typename Protocol, typename Value, typename Call>
std::optional<Value> ask(Call call) {
  // The word template is needed because the type of the service depends on Protocol. Capturing
  // call by reference is fine, as get() waits for the result before this function returns.
  auto answer = connect<Protocol>()
                    .template withValueCompletion<Value>([&](auto& proxy, auto completion) {
                      // A member function pointer is called on the proxy with the completion as
                      // its one argument. Anything else is called as a function and has to pass
                      // the completion on itself, as the client item query in registers does.
                      if constexpr (std::is_member_function_pointer_v<Call>)
                        proxy.call(call, completion);
                      else
                        call(proxy, completion);
                    })
                    .get();
  // When Value is an optional itself, the outer level means "no answer" and the inner one
  // "answered with nothing".
  if (!answer) return std::nullopt;
  return *answer;
}

// No answer counts as not registered, which lets the polling loop in registers simply go on. A
// caller that must tell the two apart uses ask directly, as showCoreDaemon does.
bool isRegistered() {
  return ask<zv::CoreXPCProtocol, bool>(&zv::CoreXPCProtocol::isRegistered).value_or(false);
}

// Asks the core daemon to register with the server it is configured for and waits until it
// has, then shows what the registration stored and synchronised.
bool registers() {
  // The answer is printed but does not decide anything; the polling of isRegistered below does.
  const auto started = ask<zv::CoreXPCProtocol, bool>(&zv::CoreXPCProtocol::registerAgent);
  fmt::print("{} answers registerAgent: {}\n", zv::MachServiceName::core().rawValue,
             started.value_or(false));
  bool registered = false;
  // The pause comes first, as the registration has only just been asked for. 300 pauses of 100 ms
  // allow about 30 seconds.
  for (int attempt = 0; attempt < 300 && !registered; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    registered = isRegistered();
  }
  fmt::print("{} answers isRegistered: {}\n", zv::MachServiceName::core().rawValue, registered);
  // The questions below make sense only for a registered agent, so the function ends here without
  // them.
  if (!registered) return false;
  const auto agentId = ask<zv::CoreXPCProtocol, zv::Uuid>(&zv::CoreXPCProtocol::agentId);
  fmt::print("{} answers agentId: {}\n", zv::MachServiceName::core().rawValue,
             agentId ? agentId->uuidString() : "(no answer)");
  // The registration answer listed the applicable policies; the client item store fetches,
  // verifies and stores them just after the platform id is saved.
  std::optional<std::vector<zv::ClientItemSummary>> policies;
  // An empty list is asked for again just like a missing answer, because the policies arrive after
  // the registration is reported. 100 tries with 99 pauses of 100 ms come to about ten seconds.
  for (int attempt = 0; attempt < 100 && (!policies || policies->empty()); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // This operation takes arguments, so a function is passed to ask in place of the bare
    // operation. Its arguments are the agent policy type and an empty optional UUID.
    policies = ask<zv::CoreXPCProtocol, std::vector<zv::ClientItemSummary>>(
        [](auto& proxy, auto completion) {
          proxy.call(&zv::CoreXPCProtocol::clientItemSummaries,
                     zv::ClientItemType::agentPolicy().id(), std::optional<zv::Uuid>(), completion);
        });
  }
  fmt::print("{} answers clientItemSummaries for agent policies:\n",
             zv::MachServiceName::core().rawValue);
  for (const auto& summary : policies.value_or(std::vector<zv::ClientItemSummary>{}))
    fmt::print("  {} \"{}\"\n", summary.id().uuidString(), summary.name());
  // The value is an optional string inside the optional that ask returns, hence the two tests in
  // the output below: the first for an answer, the second for a token in it.
  const auto token = ask<zv::ClientXPCProtocol, std::optional<std::string>>(
      &zv::ClientXPCProtocol::retrieveBearerToken);
  // Only the presence of the token is printed, since the output of this program may be kept or
  // shared.
  fmt::print("{} answers retrieveBearerToken: {}\n", zv::MachServiceName::coreClient().rawValue,
             token && *token ? "a token (not shown)" : "(none)");
  // At least one policy must have been stored. A missing token does not make the result false.
  return policies && !policies->empty();
}

// The just-in-time administrator request as the core client service answers it to the
// enforcement framework.
struct JitAdminPolicyInfo {
  // The three values come in one reply, and each can be absent independently of the others. Only
  // the policy id decides whether there is a request at all.
  std::optional<zv::Uuid> policyId;
  std::optional<bool> sendEvent;
  std::optional<std::string> actionXml;
};

// This reply carries three values, while ask deals with completions of one. The reply handler
// therefore gathers them into one struct and resumes the continuation with it.
std::optional<JitAdminPolicyInfo> loadJitAdminPolicyInfo() {
  using Reply =
      platform::XpcReply<std::optional<zv::Uuid>, std::optional<bool>, std::optional<std::string>>;
  auto answer = connect<zv::ClientXPCProtocol>()
                    .withContinuation<JitAdminPolicyInfo>([](auto& proxy, auto continuation) {
                      // The handler keeps its own copy of the continuation, because it runs when
                      // the reply arrives, after this lambda may have returned.
                      proxy.call(&zv::ClientXPCProtocol::loadJITAdminPolicyInfo,
                                 Reply([continuation](auto policyId, auto sendEvent, auto xml) {
                                   continuation.resume(JitAdminPolicyInfo{
                                       std::move(policyId), sendEvent, std::move(xml)});
                                 }));
                    })
                    .get();
  if (!answer) return std::nullopt;
  return *answer;
}

// Waits until the policy cycle has worked out the request, then shows it.
bool showsJitAdminRequest() {
  std::optional<JitAdminPolicyInfo> info;
  // A reply without a policy id is repeated like a missing one, as it means that the request is
  // not worked out yet. 150 tries with 100 ms between them give about 15 seconds.
  for (int attempt = 0; attempt < 150 && !(info && info->policyId); ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    info = loadJitAdminPolicyInfo();
  }
  fmt::print("{} answers loadJITAdminPolicyInfo:\n", zv::MachServiceName::coreClient().rawValue);
  if (!info || !info->policyId) {
    fmt::print("  (no request)\n");
    return false;
  }
  fmt::print("  policy:      {}\n", info->policyId->uuidString());
  fmt::print("  send event:  {}\n", info->sendEvent.value_or(false));
  std::shared_ptr<const zv::DisplayAdvancedMessageContract> message;
  // Three cases leave message null and end in the same output below: no action text, a text the
  // factory cannot turn into a contract, and a contract of another type, for which the cast gives
  // null.
  if (info->actionXml)
    if (auto action = zv::XmlBasedContractFactory::shared().makeContract(*info->actionXml))
      message = std::dynamic_pointer_cast<const zv::DisplayAdvancedMessageContract>(*action);
  if (!message) {
    fmt::print("  action:      (not an advanced message)\n");
    return false;
  }
  fmt::print("  action:      {} \"{}\", {} message \"{}: {}\"\n", message->itemId().uuidString(),
             message->name(),
             message->messageType() == zv::AdvancedMessageType::approvalRequest ? "approval-request"
                                                                                : "other",
             message->title(), message->message());
  return true;
}

// Joins the ids with a comma and a space; the separator is left out while the text is still empty,
// and an empty list becomes "(none)".
std::string idsText(const std::vector<zv::Uuid>& ids) {
  std::string text;
  for (const auto& id : ids) text += (text.empty() ? "" : ", ") + id.uuidString();
  return text.empty() ? "(none)" : text;
}

// Reads the saved file into a new object instead of using the shared configuration, so it shows
// what the daemon process left on disk. showCoreDaemon calls it after the daemon has ended.
void printConfiguration() {
  const zv::AgentConfiguration configuration(std::string(zv::Constants::File::agentConfiguration));
  fmt::print("\nSaved by the policy cycle:\n");
  fmt::print("  enabledPolicies:                          {}\n",
             idsText(configuration.enabledPolicies()));
  fmt::print("  jitAdminPrivilegesOneTimeApprovalDurationSeconds: {}\n",
             configuration.jitAdminPrivilegesOneTimeApprovalDurationSeconds());
  fmt::print(
      "  dkwImmediateTaskExecutionPollingIntervalMilliseconds: {} (task polling every {} s)\n",
      configuration.dkwImmediateTaskExecutionPollingIntervalMilliseconds(),
      configuration.taskPollingInterval());
  fmt::print("  showMenuBarIcon:                          {}\n", configuration.showMenuBarIcon());
  fmt::print("  allowedClientItemSignatureAlgorithmIds:   {}\n",
             idsText(configuration.allowedClientItemSignatureAlgorithmIds()));
  fmt::print("  eventSignatureAlgorithmId:                {}\n",
             configuration.eventSignatureAlgorithmId().uuidString());
  fmt::print("  inventoryHashAlgorithmIds:                {}\n",
             idsText(configuration.inventoryHashAlgorithmIds()));
  fmt::print("\nSaved by the registration:\n");
  fmt::print("  platformId:               {}\n",
             configuration.platformId() ? configuration.platformId()->uuidString() : "(none)");
  fmt::print("  baseUrlOverride:          {}\n",
             configuration.baseUrlOverride().value_or("(none)"));
  fmt::print("  server certificate:       {}\n",
             configuration.currentServerCertificateThumbprint().value_or("(none)"));
  fmt::print("  client item database:     {}\n",
             configuration.clientItemsDatabasePath().value_or("(none)"));
}

// The core daemon's lines from where `log` stands; the driver's own polling connections are
// left out.
void printCoreLines(std::ifstream& log) {
  // Reads to the end of the file, which leaves the stream in its end state. A caller that wants
  // the lines added later must clear that state first; the position is kept, so no line is printed
  // twice.
  for (std::string line; std::getline(log, line);)
    if (line.find("[com.velmora.zv.co") != std::string::npos &&
        line.find("Received connection request") == std::string::npos)
      fmt::print("  {}\n", line);
}

void printMachineIdentityRecord() {
  // There are two levels here as well: the outer one fails when the record cannot be read, the
  // inner one is empty when there is none. Each has its own text below.
  const auto record = zv::MachineIdentityRecord::read();
  fmt::print("\nRecorded by zvcored for programs that may not read the machine's UUID:\n");
  if (!record || !*record) {
    fmt::print("  {}\n", record ? "(no record)" : record.error());
    return;
  }
  fmt::print("  {}: agent identifier {}, machine security identifier {}\n",
             zv::MachineIdentityRecord::path().string(), (*record)->agentIdentifier.uuidString(),
             (*record)->machineSecurityIdentifier);
}

// The local security daemon, started once the core daemon has made the agent certificate it
// signs with, answers the core daemon's service-account request.
std::unique_ptr<testing_support::ChildProcess> startLocalSecurity(const std::string& program) {
  // An empty path means that the caller was given no local security daemon; the null pointer then
  // stands for "none started".
  if (program.empty()) return nullptr;
  auto daemon = std::make_unique<testing_support::ChildProcess>(std::vector<std::string>{program});
  // Silence is reported but is not fatal: the process is returned all the same, and the core
  // daemon's part of the run goes on.
  if (!demo::waitForLocalSecurity())
    fmt::print("zvlocalsecurityd (pid {}) does not answer: {}\n", daemon->pid(),
               daemon->standardError());
  return daemon;
}

// The control tool's answers from the running core daemon: its registration, the client items
// it holds and a schedule run.
void showControlTool(const std::string& tool) {
  // The tool is optional on the command line, and an empty path skips this part.
  if (tool.empty()) return;
  const std::vector<std::vector<std::string>> commands{
      {"isregistered"},
      {"listclientitems"},
      {"runschedule", "0E0A0110-7C1D-4E2B-9A55-000000000110"}};
  // The commands run one after another, and a failing one does not keep the next from being tried.
  for (const auto& arguments : commands) {
    std::vector<std::string> command{tool};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // The line shows the tool under a fixed name, while the command started is the path given to
    // the driver.
    fmt::print("\n$ zvagentctl {}\n", fmt::join(arguments, " "));
    // The limit keeps a tool that hangs from holding up the whole run. The result is empty when
    // the program could not be started; an exit status other than 0 is a result and is printed
    // further down.
    const auto result = platform::runCommand(command, {.timeout = std::chrono::seconds(60)});
    if (!result) {
      fmt::print("zvagentctl could not be started: {}\n", result.error());
      continue;
    }
    fmt::print("{}{}", result->standardOutput, result->standardError);
    if (!result->exitedWith(0)) fmt::print("(exit status {})\n", result->exitStatus);
  }
}

// Runs the core daemon from start to orderly stop. The order matters: the local security daemon
// and the questions need the core daemon running, while the identity record and the saved
// configuration are read after it has ended. Success needs an answer, the registration with its
// policies and request, and exit status 0.
int showCoreDaemon(const std::string& program, const std::string& localSecurity,
                   const std::string& controlTool) {
  testing_support::ChildProcess daemon({program});
  bool answered = false;
  for (int attempt = 0; attempt < 200 && !answered; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // has_value is tested, not the answer itself: before the registration the daemon rightly
    // answers false, and that already shows that it serves. 200 pauses of 100 ms allow about 20
    // seconds.
    answered = ask<zv::CoreXPCProtocol, bool>(&zv::CoreXPCProtocol::isRegistered).has_value();
  }
  // Kept in a variable so that the child object lives until this function returns, through the
  // registration, the control tool and the stop of the core daemon.
  const auto localSecurityDaemon = answered ? startLocalSecurity(localSecurity) : nullptr;
  // Evaluated from left to right and stopped at the first false: the request is not asked for
  // unless registers found at least one policy.
  const bool registered = answered && registers() && showsJitAdminRequest();
  if (registered) showControlTool(controlTool);
  const auto logFile = platform::SystemRoot::resolve("/var/log/velmora/zvcored.log");
  fmt::print("\nzvcored (pid {}) log, {}:\n", daemon.pid(), logFile.string());
  // The stream stays open across the stop. What is there now is printed first, and the lines
  // written during the shutdown follow from the same position.
  std::ifstream log(logFile);
  printCoreLines(log);
  if (!answered) {
    fmt::print("zvcored did not answer: {}\n", daemon.standardError());
    return 1;
  }
  // It lets the step under way finish, then ends.
  daemon.kill(SIGTERM);
  // The wait is limited to 40 seconds; an empty status afterwards means that no end was seen in
  // that time.
  const auto status = daemon.wait(std::chrono::seconds(40));
  // The first reading ended at the end of the file, and without this call the next getline would
  // fail at once, even with new lines there.
  log.clear();
  printCoreLines(log);
  // Three endings count as disorder: no status within the limit, an end by a signal, and an exit
  // status other than 0. WEXITSTATUS has a meaning only after WIFEXITED is true, so the order of
  // the tests matters.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    fmt::print("zvcored did not stop in order: {}\n", daemon.standardError());
    return 1;
  }
  fmt::print("zvcored stopped with status 0.\n");
  printMachineIdentityRecord();
  // Tested only now, so that a run that failed to register still stops the daemon and shows its
  // log and identity record.
  if (!registered) {
    fmt::print("zvcored did not register, synchronise its client items and apply its policies.\n");
    return 1;
  }
  printConfiguration();
  return 0;
}

// Used both for the help answer and for the refusal in main. The forms in the synopsis and the
// argument counts accepted in main are two separate lists, so a new command must be added to both.
const platform::ProgramUsage kUsage{
    .program = "zvdemo",
    .synopsis =
        "[install-agents | core-daemon <zvcored> [<zvlocalsecurityd> [<zvagentctl>]] | "
        "event-processor "
        "<zveventprocessord> | local-security <zvlocalsecurityd> | provision <zvlocalsecurityd> "
        "<server certificate> <user item> <group item> | file-inventory "
        "<zvfileinventoryd> <folder> | spool-event]",
    .description =
        "The run script's driver, inside the system root ZV_ROOT. With \"install-agents\" it "
        "lays out the installed agents' programs and their property lists; with \"core-daemon\" "
        "it shows the core daemon serving, the local security daemon answering it and the control "
        "tool's answers from it; with "
        "\"event-processor\", rows of the event database turned into a signed event; with "
        "\"local-security\", the inventory of the root's local accounts; with \"provision\", the "
        "user and group of the two client item files provisioned on the root's fixture accounts, "
        "then the same requests again changing nothing; with \"file-inventory\", "
        "a "
        "scan of the folder by the file inventory daemon and its signed report; with "
        "\"spool-event\", one "
        "signed event spooled with the "
        "agent certificate the core daemon made; without arguments, the machine's facts and a "
        "sample configuration."};

}  // namespace

// Help and version are answered first, before the command line is checked and the log set up.
int main(int argc, char** argv) {
  platform::ProgramCommandLine::answerHelpAndVersion(argc, argv, kUsage);
  const std::string_view command = argc > 1 ? argv[1] : "";
  // The counts include the program's own name. The command core-daemon, for example, takes one to
  // three paths, so its count is 3, 4 or 5, while file-inventory takes two and has 4.
  const bool known = (argc == 1) ||
                     (argc == 3 && (command == "core-daemon" || command == "event-processor" ||
                                    command == "local-security")) ||
                     (argc == 4 && (command == "core-daemon" || command == "file-inventory")) ||
                     (argc == 5 && command == "core-daemon") ||
                     (argc == 6 && command == "provision") ||
                     (argc == 2 && (command == "spool-event" || command == "install-agents"));
  if (!known) platform::ProgramCommandLine::refuse(kUsage, "a command line it does not take");
  platform::LogSystem::setUpProgram({.programName = "zvdemo"});
  // Paths that were not given are passed as empty strings, which startLocalSecurity and
  // showControlTool take as a sign to do nothing.
  if (argc >= 3 && argc <= 5 && std::string_view(argv[1]) == "core-daemon")
    return showCoreDaemon(argv[2], argc >= 4 ? argv[3] : "", argc == 5 ? argv[4] : "");
  if (argc == 3 && std::string_view(argv[1]) == "local-security")
    return demo::showLocalSecurityInventory(argv[2]);
  if (argc == 6 && command == "provision")
    return demo::showProvisioning(argv[2], argv[3], argv[4], argv[5]);
  if (argc == 3 && std::string_view(argv[1]) == "event-processor")
    return demo::showEventProcessor(argv[2]);
  if (argc == 2 && std::string_view(argv[1]) == "spool-event") return demo::spoolSampleEvent();
  if (argc == 4 && std::string_view(argv[1]) == "file-inventory")
    return demo::showFileInventory(argv[2], argv[3]);
  if (argc == 2 && std::string_view(argv[1]) == "install-agents") {
    testing_support::InstalledAgentPrograms::install(platform::SystemRoot::root());
    fmt::print("Installed agents laid out in {}\n",
               platform::SystemRoot::resolve(platform::SystemRoot::kInstallFolder).string());
    return 0;
  }
  // Reached when the program was started without arguments, as the accepted commands have returned
  // above. If the machine facts fail, the sample configuration is not written.
  if (int status = printMachineFacts(); status != 0) return status;
  return printSampleConfiguration();
}
