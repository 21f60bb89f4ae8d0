/*
 * Builds the daemon's managers over a temporary root, opens both services on them, and gives tests
 * typed calls, a way to run the client program, and direct access to the same managers. SetUp()
 * works in order: trusted programs, configuration, platform id, managers, listeners. TearDown()
 * drops the listeners before it joins the threads behind them. A test may replace an entry of the
 * services and call startServices() again once the old listeners are reset.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <asio/thread_pool.hpp>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "base/config/names/Constants.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/config/xpc/ClientXPCProtocol.h"
#include "base/config/xpc/CoreXPCProtocol.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "base/config/xpc/XPCService.h"
#include "base/server/transport/tests/ServerTestFixture.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/launchd/NoServiceManagerLaunchctl.h"
#include "platform/log/RecordingLogTool.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/TestRoot.h"
#include "zvcored/clientitems/LocalSecurityServiceAccountProvisioning.h"
#include "zvcored/core/EventProcessorManager.h"
#include "zvcored/registration/ClientItemStoreForRegistration.h"
#include "zvcored/server/CoreClientRequest.h"
#include "zvcored/xpc/ClientXPCInterface.h"
#include "zvcored/xpc/ClientXPCService.h"
#include "zvcored/xpc/CoreXPCInterface.h"

// Timed tasks that wait for ever.
class HeldTimedTasks final : public zv::tasks::TimedTasks {
 public:
  // The delay and the task are both dropped. The caller gets a handle that only remembers whether
  // it was cancelled.
  std::shared_ptr<zv::tasks::TimedTask> start(double, std::function<void()>) override {
    return std::make_shared<Held>();
  }

 private:
  struct Held final : zv::tasks::TimedTask {
    void cancel() override { cancelled = true; }
    bool isCancelled() const override { return cancelled; }
    // Atomic, so that cancel() and isCancelled() may be called from different threads.
    std::atomic<bool> cancelled{false};
  };
};

// Both services of the core daemon served from this test process inside a temporary root, to
// the typed client over their real sockets, with the development server as the management
// server. The agent has its certificate; this test program and the test client are the
// trusted programs.
class CoreXPCFixture : public transport_tests::ServerTestFixture {
 protected:
  static constexpr const char* kPlatformId = "9A1B2C3D-0000-4000-8000-00000000A001";

  static std::string agentDirectory() {
    return std::string(zv::Constants::Directory::defaultAgentDirectoryPath);
  }

  void SetUp() override {
    // The skip returns before the base fixture is set up, which is why TearDown() has to test for
    // it.
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    ServerTestFixture::SetUp();
    // The link is resolved first, so that the list holds the real path of this test program and
    // not the /proc name.
    trust({std::filesystem::read_symlink("/proc/self/exe"), ZV_CORE_XPC_TEST_CLIENT});
    serverUrl = server->baseUrl();
    configuration = configurationFor(serverUrl);
    agentId = configuration->agentId().uuidValue();
    // The platform id also names the client item database.
    if (registeredAgent) configuration->updatePlatformId(zv::Uuid::parse(kPlatformId));
    // Must follow the platform id: makeServices() updates the client item database, which is named
    // after it.
    services = makeServices();
    startServices();
  }

  void TearDown() override {
    if (IsSkipped()) return;
    // The listeners go first, so that no new call comes in while the threads finish. join() waits
    // for the work a pool already has, so the pool of the calls is joined before those of the
    // managers the calls post to.
    core.reset();
    client.reset();
    pool.join();
    managerPool.join();
    registrationThread.join();
    logThread.join();
    taskManagerThread.join();
    ServerTestFixture::TearDown();
  }

  // Writes one path to a line, each ended by a newline. The mode is set explicitly, so that the
  // umask of the test run has no say in who can read or write the list.
  void trust(const std::vector<std::filesystem::path>& programs) {
    std::string text;
    for (const auto& program : programs) text += program.string() + "\n";
    const auto file = root / platform::CodeRequirement::kTrustedProgramsFile;
    testing_support::writeFile(file, text);
    ::chmod(file.c_str(), 0644);
  }

  zv::CoreXPCServices makeServices() {
    auto clientItemManager = zv::ClientItemManager::make(
        configuration,
        {.eventProcessor = zv::EventProcessorManager::make(managerPool.get_executor()),
         .taskManager = taskManager,
         .serviceAccount = std::make_shared<zv::LocalSecurityServiceAccountProvisioning>()},
        [configuration = configuration]()
            -> std::expected<std::unique_ptr<zv::CoreClientRequesting>, zv::ServerCallError> {
          // Runs whenever the manager needs a server client. The lambda holds its own share of the
          // configuration, so replacing the fixture's member later does not change what it uses. A
          // client that cannot be made is passed on as an error, not as a null pointer.
          auto client = zv::CoreClientRequest::make(*configuration);
          if (!client) return std::unexpected(client.error());
          return std::move(*client);
        },
        managerPool.get_executor());
    // Without a platform id there is no database to open, and database() throws.
    clientItemManager->updateDatabaseIfNeeded();
    return {
        .agentConfiguration = configuration,
        .registrationManager = zv::RegistrationManager::make(
            *configuration, std::make_shared<zv::ClientItemStoreForRegistration>(clientItemManager),
            registrationThread.get_executor()),
        .clientItemManager = clientItemManager,
        .logManager = std::make_shared<zv::LogManager>(logTool, agentDirectory(),
                                                       logThread.get_executor(), temporary.path()),
        .taskManager = taskManager,
        .executor = pool.get_executor(),
    };
  }

  void startServices() {
    // A plain XPCService and not CoreXPCService: every connection reaches the one CoreXPCInterface
    // directly, with no AuthorizingCoreXPC between. It is exported as the protocol type, the one
    // ask() connects with.
    core = std::make_unique<zv::XPCService>(zv::MachServiceName::core(),
                                            std::static_pointer_cast<zv::CoreXPCProtocol>(
                                                std::make_shared<zv::CoreXPCInterface>(services)),
                                            zv::defaultRequirement());
    // A failed ASSERT returns from this function only, so the client service is then not made.
    ASSERT_TRUE(core->start());
    client = std::make_unique<zv::ClientXPCService>(
        std::static_pointer_cast<zv::ClientXPCProtocol>(
            std::make_shared<zv::ClientXPCInterface>(services)),
        zv::defaultRequirement());
    ASSERT_TRUE(client->start());
  }

  // One call of the core service over a new connection; the reply's value.
  template <typename T, typename Method, typename... Args>
  T askCore(Method method, Args... args) {
    return ask<zv::CoreXPCProtocol, T>(zv::MachServiceName::core(), method, args...);
  }
  template <typename T, typename Method, typename... Args>
  T askClient(Method method, Args... args) {
    return ask<zv::ClientXPCProtocol, T>(zv::MachServiceName::coreClient(), method, args...);
  }

  // Connects anew, calls the method with the completion as its last argument, and blocks until the
  // reply or an error is there.
  template <typename P, typename T, typename Method, typename... Args>
  T ask(const zv::MachServiceName& name, Method method, Args... args) {
    const auto service = zv::RemoteXPCService<P>::connect(name);
    auto result = service
                      .template withValueCompletion<T>([&](auto& proxy, auto completion) {
                        proxy.call(method, args..., completion);
                      })
                      .get();
    EXPECT_TRUE(result) << result.error().description;
    // After an error the caller gets false, 0, or an empty or absent value. A test that expects
    // just that would pass, so the failure is recorded above.
    return result ? std::move(*result) : T{};
  }

  using JitInfo =
      std::tuple<std::optional<zv::Uuid>, std::optional<bool>, std::optional<std::string>>;
  // This reply has three values where ask() handles one, so they are packed into a tuple by hand.
  // The continuation is copied into the reply, which may be called after this lambda has returned.
  JitInfo askJitInfo() {
    const auto service =
        zv::RemoteXPCService<zv::ClientXPCProtocol>::connect(zv::MachServiceName::coreClient());
    auto result = service
                      .withContinuation<JitInfo>([](auto& proxy, auto continuation) {
                        proxy.call(&zv::ClientXPCProtocol::loadJITAdminPolicyInfo,
                                   platform::XpcReply<std::optional<zv::Uuid>, std::optional<bool>,
                                                      std::optional<std::string>>(
                                       [continuation](auto id, auto sendEvent, auto xml) {
                                         continuation.resume(JitInfo{id, sendEvent, xml});
                                       }));
                      })
                      .get();
    EXPECT_TRUE(result) << result.error().description;
    return result ? *result : JitInfo{};
  }

  // Null while no file was saved.
  nlohmann::json savedConfiguration() const {
    const auto file = root / std::string(zv::Constants::File::agentConfiguration);
    if (!std::filesystem::exists(file)) return nullptr;
    return nlohmann::json::parse(testing_support::readFile(file));
  }

  platform::CommandResult runClient(std::vector<std::string> arguments) const {
    platform::CommandOptions options;
    // A client that never gets its answer ends the wait after 20 seconds instead of hanging the
    // test run.
    options.timeout = std::chrono::seconds(20);
    // The sanitizer build's runtime would otherwise refuse to start the client.
    options.addedEnvironment = {"ZV_ROOT=" + root.path().string(),
                                "ASAN_OPTIONS=verify_asan_link_order=0"};
    // Only a failure to run the client at all counts here. Its exit status is left to the test,
    // since a refused client is often the expected outcome.
    auto result = platform::runCommand(arguments, options);
    EXPECT_TRUE(result.has_value());
    return result ? *result : platform::CommandResult{};
  }

  // The served items' signing certificate becomes the trusted server certificate, as
  // registration leaves it, and the signing tool is installed, so that items are accepted.
  void trustServerSigningCertificate() {
    const auto pem = server->clientItems().signingCertificate().string();
    auto fingerprint = run({"openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-sha1"});
    // The tool prints a label, an equals sign and the pairs. From "Fingerprint=AB:CD:EF" and a
    // newline this line keeps "AB:CD:EF" and the newline, and the next one leaves "ABCDEF".
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    std::erase_if(fingerprint, [](char c) { return c == ':' || c == '\n'; });
    // The file is named after the thumbprint the configuration is given below, so the two must
    // come from the same text.
    const auto der = root / (agentDirectory() + "/Certificates/" + fingerprint + ".cer");
    run({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", der.string()});
    configuration->updateCurrentServerCertificateThumbprint(fingerprint);
    const auto tool = root / (agentDirectory() + "/zvxmlsectool");
    std::filesystem::create_directories(tool.parent_path());
    std::filesystem::copy_file(ZV_XMLSECTOOL, tool,
                               std::filesystem::copy_options::overwrite_existing);
  }

  // Returns what the command printed. A failure is recorded under the program's name and gives an
  // empty text, or whatever was printed before a non-zero exit.
  static std::string run(const std::vector<std::string>& arguments) {
    auto result = platform::runCommand(arguments);
    EXPECT_TRUE(result && result->exitedWith(0)) << arguments[0];
    return result ? result->standardOutput : "";
  }

  // The client item database for this platform id and server opens, empty.
  zv::ClientItemDatabase& database() {
    const auto opened = services.clientItemManager->clientItemDatabase();
    // A reference cannot be null, so a test that forgot registeredAgent ends here with an
    // exception that the framework reports.
    if (!opened) throw std::logic_error("no client item database is open");
    return *opened;
  }

  // Set before SetUp(): a registered agent has a client item database.
  bool registeredAgent = false;
  testing_support::LogCapture log;
  testing_support::TempDir temporary;
  std::shared_ptr<platform::RecordingLogTool> logTool =
      std::make_shared<platform::RecordingLogTool>();
  std::string serverUrl;
  std::shared_ptr<zv::AgentConfiguration> configuration;
  zv::Uuid agentId;
  // Each manager on threads of its own, apart from the calls that wait for them, as in the
  // daemon: registration waits for the client item store.
  asio::thread_pool managerPool{1};
  asio::thread_pool registrationThread{1};
  asio::thread_pool logThread{1};
  // The service threads. The test of held-up calls counts on there being four: it makes four
  // exports and four updates, enough to fill them twice over.
  asio::thread_pool pool{4};
  asio::thread_pool taskManagerThread{1};
  // Runs are held, never started: these tests see what is handed to the task manager.
  std::shared_ptr<zv::tasks::TaskManager> taskManager = zv::tasks::TaskManager::make(
      {.commandFactory = std::make_shared<zv::tasks::CommandFactory>(zv::tasks::CommandServices{}),
       .launchctl = std::make_shared<platform::NoServiceManagerLaunchctl>(),
       .timedTasks = std::make_shared<HeldTimedTasks>(),
       .schedulesFile = root / (agentDirectory() + "/schedules.json"),
       .runs = taskManagerThread.get_executor()},
      taskManagerThread.get_executor());
  // Declared after the thread pools and so destroyed before them, along with the listeners below:
  // nothing here may outlive the threads whose executors it holds.
  zv::CoreXPCServices services;
  std::unique_ptr<zv::XPCService> core;
  std::unique_ptr<zv::ClientXPCService> client;
};
