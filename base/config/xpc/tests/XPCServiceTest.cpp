/*
 * Starts the service inside the test process, runs real client programs against it, and judges the
 * outcome by the client's output, its exit code and the captured log. The fixture writes the
 * trusted-programs file under a temporary root, and the clients get that root through their
 * environment. Tests that change the trusted list or install a client do so before they start the
 * service. The last test runs no client program: it hands the service a connection whose peer
 * process has already ended.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>

#include "base/config/xpc/XPCService.h"
#include "base/config/xpc/tests/XpcTestFixture.h"
#include "base/config/xpc/tests/XpcTestService.h"
#include "platform/codesign/PeerCredentials.h"
#include "platform/io/UniqueFd.h"
#include "platform/log/LogLevel.h"
#include "platform/plist/PropertyList.h"
#include "platform/xpc/XpcConnection.h"
#include "testing/support/TempDir.h"
#include "testing/support/UserPrograms.h"

namespace {

constexpr const char* kTestService = "com.velmora.zvtest";

class XPCServiceTest : public XpcTestFixture {
 protected:
  // A failed start is recorded but doesn't end the test, so the caller gets the object either way.
  // The caller owns the service and keeps it in a local, which is destroyed before the fixture's
  // root and log.
  std::unique_ptr<zv::XPCService> startService(
      const char* name = kTestService,
      platform::CodeRequirement requirement = zv::defaultRequirement()) {
    auto service = std::make_unique<zv::XPCService>(zv::MachServiceName(name),
                                                    std::make_shared<XpcTestService>("1.2.3"),
                                                    std::move(requirement));
    EXPECT_TRUE(service->start().has_value());
    return service;
  }

  // A copy of the test client at the given place, root-owned and 0755.
  std::filesystem::path copyClient(const std::filesystem::path& target) {
    // copy_file doesn't create missing parent folders, and the install folder doesn't exist yet in
    // a fresh root.
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(ZV_XPC_TEST_CLIENT, target,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(target.c_str(), 0755);
    return target;
  }
};

TEST_F(XPCServiceTest, AllowedClientGetsRepliesAndIsNamedInTheLog) {
  auto service = startService();
  auto result = runClient({ZV_XPC_TEST_CLIENT, kTestService, "version"});
  EXPECT_EQ(result.standardOutput, "1.2.3\n");
  EXPECT_TRUE(result.exitedWith(0)) << result.standardError;
  EXPECT_TRUE(log->contains("Starting XPC service with machServiceName com.velmora.zvtest."));
  EXPECT_TRUE(log->contains("Waiting for connections..."));
  EXPECT_TRUE(log->contains("Received connection request from app with bundle ID Unknown"));
}

TEST_F(XPCServiceTest, InstalledProgramIsAcceptedWithoutTheListAndNamedByItsBundle) {
  // Replaces the list that SetUp wrote with one that names no program, so acceptance can only come
  // from where the client is installed.
  trust({});
  const auto installed = copyClient(root / "usr/local/velmora/agent/zvtestclient");
  platform::PlistValue::Dictionary info;
  info.emplace("CFBundleIdentifier",
               platform::PlistValue(std::string("com.velmora.zv.testclient")));
  // The property list sits in the program's folder under the program's name plus "-Info.plist";
  // the bundle ID expected in the log comes from it.
  testing_support::writeFile(
      root / "usr/local/velmora/agent/zvtestclient-Info.plist",
      platform::serializePropertyList(platform::PlistValue(info), platform::PlistFormat::Xml));
  auto service = startService();
  auto result = runClient({installed.string(), kTestService, "version"});
  EXPECT_EQ(result.standardOutput, "1.2.3\n") << result.standardError;
  EXPECT_TRUE(log->contains(
      "Received connection request from app with bundle ID com.velmora.zv.testclient"));
}

TEST_F(XPCServiceTest, CopyOutsideTheListIsRefusedAndTheListenerGoesOn) {
  testing_support::TempDir elsewhere;
  // The copy has the same bytes as the listed client, so only its path can make the difference.
  const auto copy = copyClient(elsewhere / "zvtestclient");
  auto service = startService();
  auto refused = runClient({copy.string(), kTestService, "version"});
  EXPECT_TRUE(refused.exitedWith(1));
  EXPECT_EQ(refused.standardOutput,
            "error: The connection to the service com.velmora.zvtest is invalid.\n");
  EXPECT_TRUE(log->contains("XPC client does not meet the requirements. The program " +
                            copy.string() + " is not agent program."));
  // A second, listed client shows that the refusal ended one connection and not the listener.
  auto allowed = runClient({ZV_XPC_TEST_CLIENT, kTestService, "version"});
  EXPECT_EQ(allowed.standardOutput, "1.2.3\n");
}

TEST_F(XPCServiceTest, ClientStartedWithLoaderInjectionIsRefused) {
  auto service = startService();
  // The last entry has an empty value: the variable's presence alone must lead to refusal.
  for (const char* variable : {"LD_PRELOAD=libc.so.6", "LD_LIBRARY_PATH=/tmp", "LD_AUDIT="}) {
    SCOPED_TRACE(variable);
    // Without this, the lines of the previous variable could satisfy the checks for this one.
    log->clear();
    auto result = runClient({ZV_XPC_TEST_CLIENT, kTestService, "version"}, {variable});
    EXPECT_TRUE(result.exitedWith(1));
    EXPECT_TRUE(log->contains("XPC client does not meet the requirements. Process "));
    // Cuts the entry at the equals sign, so "LD_PRELOAD=libc.so.6" is looked up in the log as
    // "LD_PRELOAD".
    EXPECT_TRUE(log->contains("was started with " +
                              std::string(variable).substr(0, std::string(variable).find('='))));
  }
}

// A library preloaded into a client that renames its own LD_PRELOAD entry hides it from the
// variable check; what the client has loaded still gives it away.
TEST_F(XPCServiceTest, ClientWhosePreloadedLibraryHidesItsVariableIsRefused) {
  testing_support::TempDir folder;
  ::chmod(folder.path().c_str(), 0755);
  const auto library = folder / "libhide.so";
  std::filesystem::copy_file(ZV_HIDE_PRELOAD, library);
  // Giving the file to uid 65534 is what makes it changeable by others than root, the reason
  // expected in the log below. The change of owner itself needs privileges, so the test stops here
  // if it fails.
  ASSERT_EQ(::chown(library.c_str(), 65534, 65534), 0) << "a user's own library";
  auto service = startService();
  auto result =
      runClient({ZV_XPC_TEST_CLIENT, kTestService, "version"}, {"LD_PRELOAD=" + library.string()});
  EXPECT_TRUE(result.exitedWith(1)) << result.standardOutput;
  EXPECT_TRUE(log->contains("XPC client does not meet the requirements. Process "));
  EXPECT_TRUE(
      log->contains("runs code from " + library.string() + ", which others than root can change."));
}

// The listener reads a caller's property list only once the caller passed, and never waits on
// it: a FIFO beside a copied client, or beside an installed one, holds nothing up.
TEST_F(XPCServiceTest, FifoInPlaceOfThePropertyListHoldsNothingUp) {
  testing_support::TempDir elsewhere;
  struct Case {
    const char* name;
    std::filesystem::path client;
    bool accepted;
    std::string logged;
  };
  // Both copies are made while this table is built, before the service starts. The rows differ in
  // the client's place, and so in whether the caller passes the check.
  const Case cases[] = {
      {"beside a copy outside the install folder", copyClient(elsewhere / "zvtestclient"), false,
       "XPC client does not meet the requirements."},
      {"beside an installed client", copyClient(root / "usr/local/velmora/agent/zvtestclient"),
       true, "Unable to get info about connection."},
  };
  auto service = startService();
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    log->clear();
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A listener that waited on it would leave the client without an answer until runClient's 20
    // second timeout.
    const auto fifo = item.client.string() + "-Info.plist";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    auto result = runClient({item.client.string(), kTestService, "version"});
    EXPECT_EQ(result.exitedWith(0), item.accepted) << result.standardOutput;
    EXPECT_TRUE(log->contains(item.logged));
  }
  EXPECT_EQ(runClient({ZV_XPC_TEST_CLIENT, kTestService, "version"}).standardOutput, "1.2.3\n");
}

TEST_F(XPCServiceTest, UnsafeTrustedListRefusesEveryCaller) {
  // The client is on the list, but mode 0666 lets anyone write the file, so the whole list is
  // rejected and even a listed program is refused.
  trust({ZV_XPC_TEST_CLIENT}, 0666);
  auto service = startService();
  auto result = runClient({ZV_XPC_TEST_CLIENT, kTestService, "version"});
  EXPECT_TRUE(result.exitedWith(1));
  EXPECT_TRUE(
      log->contains("Unable to create the requirement string. (5) The trusted-programs file"));
}

TEST_F(XPCServiceTest, ConcurrentCallersGetTheirOwnReplies) {
  auto service = startService();
  platform::CommandOptions options;
  options.addedEnvironment = childEnvironment();
  // Declared after the options that the tasks use by reference. Futures from std::async wait for
  // their task when destroyed, so the options outlive the tasks even if an assertion returns
  // early.
  std::vector<std::future<std::expected<platform::CommandResult, std::string>>> clients;
  // Three processes with 8 threads of 50 echoes each make 1200 calls. A client prints "ok" only if
  // every answer equals the text its own thread sent, such as "3:17".
  for (int client = 0; client < 3; ++client)
    clients.push_back(std::async(std::launch::async, [&] {
      return platform::runCommand({ZV_XPC_TEST_CLIENT, kTestService, "concurrent", "8"}, options);
    }));
  for (auto& client : clients) {
    auto result = client.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->standardOutput, "ok\n") << result->standardError;
  }
}

TEST_F(XPCServiceTest, StoppedServiceTakesNoConnection) {
  auto service = startService();
  service->stop();
  auto result = runClient({ZV_XPC_TEST_CLIENT, kTestService, "version"});
  EXPECT_TRUE(result.exitedWith(1));
  // Stopping also has to remove the socket file, which is named after the service.
  EXPECT_FALSE(std::filesystem::exists(root / "var/run/velmora" / kTestService));
}

TEST_F(XPCServiceTest, NonRootClientReachesRootServiceAndIsJudgedByTheCallerCheck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as nobody";
  const auto setpriv = platform::findProgram("setpriv");
  if (!setpriv) GTEST_SKIP() << "setpriv is not installed";
  // The temporary root is private to root; nobody must be able to walk to the socket folder.
  ::chmod(root.path().c_str(), 0755);
  auto open = startService(kTestService);
  // The two services differ in name and in the uid requirement only, so the same client run as the
  // same user separates the two outcomes.
  auto rootOnly = startService("com.velmora.zvtest.rootonly", zv::defaultRequirement().withUid(0));
  const std::vector<std::string> asNobody = {setpriv->string(), "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
  // An agent program that a user runs is installed set-group-id, which keeps the user out of it.
  const auto client = testing_support::UserPrograms::install(root.path(), ZV_XPC_TEST_CLIENT);
  auto command = asNobody;
  // setpriv drops to uid 65534 and then runs the rest of the command line, so the service sees the
  // client under that uid.
  command.insert(command.end(), {client.string(), kTestService, "version"});
  auto accepted = runClient(command);
  EXPECT_EQ(accepted.standardOutput, "1.2.3\n") << accepted.standardError;
  command = asNobody;
  command.insert(command.end(), {client.string(), "com.velmora.zvtest.rootonly", "version"});
  auto refused = runClient(command);
  EXPECT_TRUE(refused.exitedWith(1));
  EXPECT_TRUE(log->contains("runs as uid 65534, not as uid 0."));
}

// A caller that ended before its check (a program that quit with calls still waiting for their
// turn) is refused, and the lines that say so are no error lines: it merely left.
TEST_F(XPCServiceTest, ACallerThatLeftBeforeItsCheckIsRefusedWithoutAnErrorLine) {
  testing_support::TempDir folder;
  const auto path = folder.path() / "socket";
  platform::UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zero-initialised and the last byte is never written, so the path stays
  // null-terminated.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listening.get(), 1), 0);
  // The socket already listens, so the child's connect can complete from the backlog before the
  // parent accepts. The child leaves through _exit, which skips the destructors and exit handlers
  // it inherited, such as the removal of the temporary folder.
  const pid_t child = ::fork();
  if (child == 0) {
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ::_exit(::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  platform::UniqueFd accepted(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  auto peer = platform::PeerCredentials::fromSocket(accepted.get());
  ASSERT_TRUE(peer);
  int status = 0;
  // Until it is reaped, an ended child still holds its pid as a zombie. After this wait the
  // credentials read above refer to a process that no longer exists.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto connection = platform::XpcConnection::incoming(kTestService, std::move(accepted), *peer);

  auto service = startService();
  // Drops the lines from starting the service, so that the level check below covers only what the
  // caller check logs.
  log->clear();
  EXPECT_FALSE(service->isValidConnection(*connection));
  const auto lines = log->lines();
  // With no lines at all, the loop below would pass without checking anything.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_LT(line.level, platform::LogLevel::Error) << line.message;
  EXPECT_TRUE(log->contains("is gone or its pid was reused."));
}

}  // namespace
