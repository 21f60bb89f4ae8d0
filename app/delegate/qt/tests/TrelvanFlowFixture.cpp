/*
 * Runs Trelvan's services inside the test process beside real zvcored and qeld processes, all in a
 * test root and against a local development server. SetUp() writes the files, starts the server,
 * publishes the items, then starts the core daemon and qeld, each step needing the one before. A
 * test then calls startTrelvan(), feeds launches to qeld through a FIFO and acts as the user in
 * the windows and the tray. TearDown() stops everything from Trelvan back to the server and fails
 * the test on a logged fault that it did not expect.
 */
#include "app/delegate/qt/tests/TrelvanFlowFixture.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/delegate/UserDefaults.h"
#include "app/delegate/qt/QtStatusItem.h"
#include "base/config/names/Constants.h"
#include "base/server/catalogues/ClientItemType.h"
#include "enforcement/execution/approvals/ApprovalMetadata.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/log/LogSystem.h"
#include "platform/ui/linux/QtCodeInFiles.h"
#include "platform/ui/linux/tests/OffscreenApplication.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/ContractXml.h"
#include "testing/support/Eventually.h"
#include "testing/support/InstalledAgentPrograms.h"
#include "testing/support/Locations.h"

namespace trelvan::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::contractXml;

constexpr const char* kAgentDirectory = "/Library/Application Support/Velmora/Agent";
// In serveItems() the ids of agent policy, filter and action go out as an item's type, the
// application control id as its subtype, and the folder, bundle and message ids as its client
// class.
constexpr const char* kAgentPolicy = "84296579-224E-4919-BA98-ABF3F3616AF9";
constexpr const char* kApplicationControlPolicy = "3B307399-B6EE-4605-9C2C-00E107293AC7";
constexpr const char* kFilterType = "78C51630-25B6-4222-9C4D-3441A98FC3FC";
constexpr const char* kActionType = "BFB235FE-E98C-4295-8DBD-089DB971947B";
constexpr const char* kFolderFilter = "2936AA58-0006-4950-B615-89DFBC38C1A2";
constexpr const char* kAppBundleFilter = "8559A67F-2F42-4DF1-8008-8BC17DF00A13";
constexpr const char* kAdvancedMessage = "CBE8724C-3EDA-418B-9C5B-82070E374651";
// Trelvan follows a request often, and a sign-in as long as ever (its request gives up after
// the limit of polls).
constexpr const char* kTiming =
    R"({"clientItemPolicyInterval": 1, "approvalPollInterval": 0.5, "approvalPollLimit": 600,)"
    R"( "activeApprovalCheckInterval": 1, "eventSourceNotPermittedPause": 0.3,)"
    R"( "watchdogInterval": 3600, "fileWatcherEventPause": 0.2})";
// Must match the text Trelvan logs, since startTrelvan() waits for it.
constexpr const char* kLinked = "The enforcement service linked back";

// The flows' policies, each holding the programs of its folder for its message.
struct Flow {
  // The folder below the root's opt, where program() puts this flow's files and which the flow's
  // filter names.
  const char* folder;
  const char* number;  // the ids' last digits
  // The inner XML of the message contract, not a plain text.
  std::string message;
};

void writeReadable(const fs::path& file, const std::string& text) {
  testing_support::writeFile(file, text);
  ::chmod(file.c_str(), 0644);
}

}  // namespace

// A file that cannot be opened gives an empty text, so the polls below can ask for one that is not
// there yet.
std::string TrelvanFlow::fileText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void TrelvanFlow::SetUp() {
  // The skip leaves SetUp() here, yet GoogleTest still calls TearDown(), which therefore has to
  // cope with nothing having been started.
  if (::geteuid() != 0)
    GTEST_SKIP() << "runs the core daemon and qeld as root beside Trelvan in a test root: needs "
                    "root";
  // The agent's services refuse callers that run code no file backs: Qt keeps its regular
  // expressions interpreted, as in the program.
  platform::ui::keepQtCodeInFiles();
  // Made before any service, so their first lines are captured too.
  log = std::make_unique<testing_support::LogCapture>();
  ::chmod(root.path().c_str(), 0755);
  // The user's session: a runtime folder of its own, no desktop bus, and the home its
  // defaults are read from (the sign-in library's log on).
  const auto runtime = root.path() / "run-user";
  // The runtime folder is for its user alone, hence mode 0700. The bus address names a socket that
  // does not exist, so a test cannot reach the desktop bus of the machine it runs on.
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root.path() / "no-bus").string()).c_str(),
           1);
  home = root.path() / "home";
  testing_support::writeFile(home / std::string(UserDefaults::kFile),
                             R"({"MSALEnableLogging": true})");

  // Trelvan runs inside the test binary, so that is the program the other services see calling,
  // and it is listed beside qeld and zvcored.
  const auto self = fs::read_symlink("/proc/self/exe").string();
  writeReadable(root / platform::CodeRequirement::kTrustedProgramsFile,
                std::string(ZV_QELD) + "\n" + self + "\n" + ZV_ZVCORED + "\n");
  writeReadable(root / "/etc/velmora/timing.json", kTiming);
  writeReadable(root / "/etc/velmora/log-levels", "com.velmora.qel debug\n");

  // The server comes before the items and the daemon, as its certificate and its base address go
  // into what they are given.
  auto started = devserver::DevServer::start({.dataFolder = root / "/var/lib/devserver"});
  ASSERT_TRUE(started) << started.error();
  server = std::move(*started);
  server->setRegistrationAnswer({.policiesFromItemFolder = true});
  writeReadable(root / "/etc/ssl/certs/ca-certificates.crt",
                fileText(server->authority().certificateFile()));
  // Items go out before the daemon starts, which waits for the last of them to arrive. qeld
  // follows, as it takes launches once the policies are loaded.
  serveItems();
  ASSERT_TRUE(startCoreDaemon());
  ASSERT_TRUE(startQeld());
}

void TrelvanFlow::TearDown() {
  // Trelvan goes first, while qeld still answers its link. The events processed next let Qt finish
  // what the teardown left posted.
  trelvan.reset();
  QCoreApplication::processEvents();
  if (script_ >= 0) ::close(script_);
  // Read before the reset, which takes the log's owner away.
  if (HasFailure() && qeld) std::cerr << "qeld:\n" << qeld->log() << "\n";
  qeld.reset();
  if (core) {
    if (HasFailure()) std::cerr << "zvcored:\n" << coreLog() << "\n";
    core->kill(SIGTERM);
    core->wait(20s);
  }
  if (server) server->stop();
  // Null when SetUp() skipped the test.
  if (!log) return;
  for (const auto& line : (*log)->lines()) {
    // On a failure every line shows, the IPC layer's too, timed as qeld's and zvcored's are.
    if (HasFailure())
      std::cerr << fmt::format(
          "{:%H:%M:%S}.{:06} Trelvan [{}:{}] {}\n",
          std::chrono::floor<std::chrono::seconds>(line.time),
          std::chrono::duration_cast<std::chrono::microseconds>(line.time.time_since_epoch())
                  .count() %
              1000000,
          line.subsystem, line.category, line.message);
    // Only lines of Trelvan's own subsystem can fail the test.
    if (line.subsystem != "com.velmora.qel") continue;
    if (line.level != platform::LogLevel::Fault) continue;
    // A test lists part of the message in expectedFaults_; a substring is enough.
    const bool prescribed =
        std::any_of(expectedFaults_.begin(), expectedFaults_.end(),
                    [&](const auto& text) { return line.message.find(text) != std::string::npos; });
    if (!prescribed) ADD_FAILURE() << "Trelvan logged a fault: " << line.message;
  }
  log.reset();
}

void TrelvanFlow::serveItems() {
  auto& items = server->clientItems();
  // Policies are served as applicable. Filters and messages are not, as they matter only through
  // the policy that names them.
  const auto serve = [&](std::string id, std::string xml, std::string type,
                         std::optional<std::string> subtype, std::optional<std::string> kind,
                         bool applicable) {
    items.put({.itemId = std::move(id),
               .xml = std::move(xml),
               .typeId = std::move(type),
               .subtypeId = std::move(subtype),
               .clientClassId = std::move(kind),
               .applicable = applicable});
  };
  const auto sample = [](const char* file) {
    return fileText(testing_support::sourceDirectory() / file);
  };
  // The agent's configuration policies, and the request for administrator rights with its
  // message, as the run script serves them.
  serve("0E0A0005-7C1D-4E2B-9A55-000000000005",
        sample("testing/clientitems/valid/ApplicationControlConfigPolicyContract.xml"),
        kAgentPolicy, "D2472570-096B-47BB-AF85-953689AF6867", std::nullopt, true);
  serve("0E0A0019-7C1D-4E2B-9A55-000000000019",
        sample("testing/clientitems/valid/MacAgentConfigurationContract.xml"), kAgentPolicy,
        "9C541B6A-4804-49D8-9D8E-B861FD20230A", std::nullopt, true);
  serve("0E0A0106-7C1D-4E2B-9A55-000000000106",
        sample("testing/demo/clientitems/AdminRequestPolicy.xml"), kAgentPolicy,
        kApplicationControlPolicy, std::nullopt, true);
  serve("AFABEDE4-0BA4-4E78-8787-A6CB2CBC4FC4",
        sample("testing/demo/clientitems/AdminRequestFilter.xml"), kFilterType, std::nullopt,
        kAppBundleFilter, false);
  auto request = sample("testing/clientitems/valid/DisplayAdvancedMessageContract.xml");
  // The administrators' own approval type, and no offline fallback: the server decides.
  request = std::regex_replace(request, std::regex("<OfflineApprovalFallbackAllowed>true"),
                               "<OfflineApprovalFallbackAllowed>false");
  serve("0E0A000F-7C1D-4E2B-9A55-00000000000F", request, kActionType, std::nullopt,
        kAdvancedMessage, false);

  // In a format string "{{" stands for one brace, so "{{{{file-name}}}}" is served as
  // "{{file-name}}".
  const auto approval = fmt::format(
      "<Message>{{{{file-name}}}} needs an administrator's approval</Message><Title>Approval "
      "needed</Title><MessageType>4</MessageType><ApprovalTypeId>{}</ApprovalTypeId>",
      kApprovalType);
  // Five braces are two doubled ones around a field, so a key K comes out as "{{K}}". CDATA keeps
  // the section marks and the paragraphs as text; outside it an XML parser would take them for
  // comments and elements.
  const auto offline = fmt::format(
      "<Message><![CDATA[<!--INITIAL--><p>{{{{file-name}}}} needs approval</p><!--/INITIAL-->"
      "<!--OFFLINE-GENERATE--><p>The server cannot be reached: generate a request code."
      "</p><!--/OFFLINE-GENERATE--><!--OFFLINE--><p>Request code: <b>{{{{{}}}}}</b></p>"
      "<!--/OFFLINE-->]]></Message><Title>Offline approval</Title><MessageType>4</MessageType>"
      "<ApprovalTypeId>{}</ApprovalTypeId><OfflineApprovalFallbackAllowed>true"
      "</OfflineApprovalFallbackAllowed>",
      qel::QELOfflineApprovalRequestKeyChallengeV1, kApprovalType);
  // The sign-in's request ends after Timeout/15 polls, the agent's being 15 s apart: at the
  // test's half second, 3600 gives the sign-in two minutes, which a loaded machine's browser and
  // token exchange fit in (120 gave it four seconds).
  const auto signIn = fmt::format(
      "<Message>{{{{file-name}}}} needs you to sign in</Message><Title>Sign in</Title>"
      "<MessageType>5</MessageType><AuthenticatorConfiguration>"
      "<AuthenticatorChallengeType>MicrosoftEntraId</AuthenticatorChallengeType>"
      "<ClientId>{}</ClientId><AuthorityUrl>{}/idp</AuthorityUrl><Timeout>3600</Timeout>"
      "<ExtendedProperties/></AuthenticatorConfiguration>",
      kSignInClient, server->baseUrl());
  // Each flow becomes three items: filter 2 picks the files of its folder, message 3 is the
  // action, and policy 1 ties both together. Flow 03 stays last, because startCoreDaemon() waits
  // for its number.
  for (const auto& flow : {Flow{"approval", "01", approval}, Flow{"offline", "02", offline},
                           Flow{"signin", "03", signIn}}) {
    const auto id = [&](char kind) {
      // Flow "01" with kind '2' gives "0E0A0F01-7C1D-4E2B-9A55-0000000F0102".
      return fmt::format("0E0A0F{0}-7C1D-4E2B-9A55-0000000F{0}0{1}", flow.number, kind);
    };
    // The full path with the test root in front, since that is where program() really writes the
    // files.
    const auto folder = root.path() / "opt" / flow.folder;
    fs::create_directories(folder);
    serve(id('2'),
          contractXml("FileSpecificationFilterContract", id('2'),
                      "<FilePath>" + folder.string() +
                          "</FilePath><IncludeSubdirectories>true</IncludeSubdirectories>"),
          kFilterType, std::nullopt, kFolderFilter, false);
    serve(id('3'), contractXml("DisplayAdvancedMessageContract", id('3'), flow.message),
          kActionType, std::nullopt, kAdvancedMessage, false);
    serve(id('1'),
          contractXml("ApplicationControlPolicyContract", id('1'),
                      "<ApplicationActionIds><a:guid>" + id('3') +
                          "</a:guid></ApplicationActionIds><AppliesToAllProcesses>true"
                          "</AppliesToAllProcesses><PositiveFileFilterIds><a:guid>" +
                          id('2') + "</a:guid></PositiveFileFilterIds><Priority>0</Priority>"),
          kAgentPolicy, kApplicationControlPolicy, std::nullopt, true);
  }
}

// The core daemon registers at its first start (an install code waits for it), then its
// policy cycle stores the applicable policies and names them in the configuration.
bool TrelvanFlow::startCoreDaemon() {
  // Everything the daemon looks for under its root has to be in place before it is started: the
  // certificate configuration, the installed programs, the signature tool and the first
  // configuration.
  const auto agent = root / kAgentDirectory;
  fs::create_directories(agent / "Certificates");
  fs::copy_file(testing_support::AgentCertificates::opensslConfiguration(),
                agent / "Certificates/openssl_self.conf");
  testing_support::InstalledAgentPrograms::install(root.path());
  const auto tool = root / std::string(zv::Constants::File::xmlSecTool);
  fs::create_directories(tool.parent_path());
  fs::copy_file(ZV_XMLSECTOOL, tool);
  // Only the server and the install code. The daemon adds to this same file, which is why the wait
  // below reads it again.
  testing_support::writeFile(
      agent / "agentconfiguration.json",
      nlohmann::json{{"baseUrl", server->baseUrl()}, {"installCode", "TRELVAN-FLOWS"}}.dump());
  core = std::make_unique<testing_support::ChildProcess>(
      std::vector<std::string>{ZV_ZVCORED},
      std::vector<std::string>{"ZV_ROOT=" + root.path().string()});
  // Every flow policy is enabled once the configuration names the last one served.
  const bool synchronised = testing_support::eventually(
      [&] {
        // An absent or half-written file just does not hold the id yet and is read again at the
        // next try, for up to 120 s.
        return fileText(agent / "agentconfiguration.json").find("0E0A0F03-7C1D") !=
               std::string::npos;
      },
      120s);
  if (!synchronised) ADD_FAILURE() << "zvcored did not apply the server's policies:\n" << coreLog();
  return synchronised;
}

std::string TrelvanFlow::coreLog() const { return fileText(root / "/var/log/velmora/zvcored.log"); }

// qeld with the administrators group of fixture accounts, this process's user at the
// console, launches from a FIFO; it takes launches once the policies are loaded.
bool TrelvanFlow::startQeld() {
  const auto fifo = root / "/var/tmp/launches";
  fs::create_directories(fifo.parent_path());
  // Fails if the path already exists, so each test needs a fresh root.
  if (::mkfifo(fifo.c_str(), 0600) != 0) return false;
  // Read and write: the open never waits for qeld, and qeld sees no end of the script.
  script_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  qeld_testing::QeldChild::Settings settings;
  // The callers that qeld is to accept: this process, which holds Trelvan, and the core daemon.
  settings.trustedPrograms = {fs::read_symlink("/proc/self/exe").string(), ZV_ZVCORED};
  settings.timing = kTiming;
  settings.script = fifo;
  settings.logLevels = "com.velmora.qel debug\n";
  // SetUp() lets only root come this far, so the console user is also the user Trelvan runs as,
  // and its session counts as active.
  settings.consoleUser = "root";
  qeld = std::make_unique<qeld_testing::QeldChild>(root.path(), settings);
  // Checks the FIFO's descriptor only now, then waits up to 60 s for qeld.
  return script_ >= 0 && qeld->started(60s);
}

bool TrelvanFlow::startTrelvan(std::vector<std::string> openFiles) {
  // The account pairs this process's uid with the home in the test root, so the defaults written
  // by SetUp() are read and not those of the real user.
  auto started = TrelvanServices::start({{::getuid(), home}, std::move(openFiles)});
  if (!started) {
    ADD_FAILURE() << "Trelvan did not start: " << started.error().reason;
    return false;
  }
  trelvan = std::move(*started);
  // Trelvan sees the link before qeld has taken it as its notifier: a held launch in between
  // would find no notifier and wait for its deadline.
  return trelvanLogged(kLinked) && qeld->logged("Set Notifier Connection");
}

// Writes a script that does nothing when run and makes it executable. The folder must be that of a
// flow for its policy to match.
fs::path TrelvanFlow::program(const std::string& folder, const std::string& name) const {
  const auto file = root.path() / "opt" / folder / name;
  testing_support::writeFile(file, "#!/bin/sh\n");
  ::chmod(file.c_str(), 0755);
  return file;
}

// No process is started: the launch is a line in the FIFO, and file and pid are what its answer is
// found by. Gives no value both when the line could not be written and when no answer came in
// time.
std::optional<std::string> TrelvanFlow::launch(const fs::path& file, int pid) {
  if (!qeld_testing::QeldChild::sendScriptedLaunch(script_, file, pid)) return std::nullopt;
  std::optional<std::string> answer;
  until([&] {
    answer = qeld->scriptedAnswerLogged(file, pid);
    return answer.has_value();
  });
  return answer;
}

// Records a failure and returns null when the window, its text field or its button is not found,
// so a caller must check before using the window.
QWidget* TrelvanFlow::requestApproval(const QString& title, const QString& reason) {
  auto* window = user.messageWindow(title);
  if (!window) {
    ADD_FAILURE() << "no message window " << title.toStdString();
    return nullptr;
  }
  // The button is looked for only once the reason could be typed.
  auto* request = user.type(window, reason) ? user.button(window, "Request Approval") : nullptr;
  if (!request) {
    ADD_FAILURE() << "the window " << title.toStdString() << " asks for no approval";
    return nullptr;
  }
  request->click();
  return window;
}

// The ASSERT leaves only this function, so a test that must not go on has to check for a fatal
// failure itself.
void TrelvanFlow::chooseTrayItem(const QString& title) {
  QAction* item = nullptr;
  ASSERT_TRUE(until([&] {
    auto* menu = trelvan->statusItem().menu();
    if (!menu) return false;
    // Compares the beginning, as a title can end in a running time: "Remove JIT Admin Privileges"
    // finds "Remove JIT Admin Privileges (expire in 00:09:59)". Disabled items do not count, and
    // of several matches the last is taken.
    for (auto* action : menu->actions())
      if (action->isEnabled() && action->text().startsWith(title)) item = action;
    return item != nullptr;
  })) << "the tray shows no item "
      << title.toStdString();
  item->trigger();
}

std::optional<std::string> TrelvanFlow::approvalRequestFor(const fs::path& file) {
  std::optional<std::string> id;
  until([&] {
    // Looks for the path anywhere in the request's JSON, where slashes stay unescaped. If several
    // requests name the file, the last one counts; if none comes in time, the result is empty.
    for (const auto& approval : server->approvals().all())
      if (approval.dump().find(file.string()) != std::string::npos)
        id = approval["ApprovalRequestId"].get<std::string>();
    return id.has_value();
  });
  return id;
}

std::string TrelvanFlow::agentId() const {
  // Parsing throws on an empty or broken file, so this is for use after startCoreDaemon(). A
  // configuration without the id gives an empty string.
  const auto saved =
      nlohmann::json::parse(fileText(root / kAgentDirectory / "agentconfiguration.json"));
  return saved.value("agentId", "");
}

bool TrelvanFlow::trelvanLogged(const std::string& text, std::chrono::milliseconds wait) {
  // Waits through OffscreenUser and not with a plain sleep, since Trelvan's windows and tray need
  // the Qt thread to go on working meanwhile.
  return OffscreenUser(wait).waitFor([&] { return (*log)->contains(text); });
}

}  // namespace trelvan::testing
