// Privileged commands as another user (uid 65534): the tool asks for an administrator's name
// and password on its terminal and the real zvcored checks them with its PAM helper; and the
// daemon's side, through a client of the core service run as that user.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "agentctl/tests/ControlToolFixture.h"
#include "platform/authorization/linux/PlistAuthorizationDatabase.h"
#include "platform/process/CommandRunner.h"
#include "platform/process/UserCredentials.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/CredentialFixture.h"
#include "testing/support/Eventually.h"
#include "testing/support/TempDir.h"
#include "testing/support/UserPrograms.h"
#include "zvcored/core/tests/AgentRootWithServer.h"

namespace agentctl_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::CredentialFixture;

// This text and the two below are compared whole with the tool's standard error, so the prefix,
// the status text and the final newline must all match.
constexpr const char* kDenied = "Error: Authorization failed: The authorization was denied.\n";
constexpr const char* kCanceled =
    "Error: Authorization failed: The authorization was canceled by the user.\n";
constexpr const char* kNoInteraction =
    "Error: Authorization failed: The authorization was denied since no user interaction was "
    "possible.\n";
constexpr const char* kQuestion =
    "zvagentctl wants to make changes. Enter an administrator's name and password to allow this.";
// In seconds. SetUp writes it to the daemon's timing settings, and the tests multiply it by the
// number of refusals to get the least time a run may take.
constexpr double kRefusalDelay = 0.5;

// The prompt reads byte by byte until a newline, so each typed answer has to end with one.
std::string line(std::string_view text) { return std::string(text) + "\n"; }

// Gives each test a daemon of its own over a temporary root with test credentials. The tests reach
// it in two ways: through the tool, with answers typed on a terminal, and through a separate
// client program that takes a list of steps and prints their answers as lines.
class ControlToolAuthorizationTest : public ControlToolFixture {
 protected:
  // The credentials, the client, the folders, the configuration and the timing are all in place
  // before startDaemon, so the daemon never runs over a half-prepared root.
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "running the tool as uid 65534 on a pseudo-terminal needs root";
    if (auto why = CredentialFixture::whyUnavailable()) GTEST_SKIP() << *why;
    ControlToolFixture::SetUp();
    // A skip inside the base SetUp returns only from that function, so it has to be looked for
    // here before the preparation goes on.
    if (IsSkipped()) return;
    CredentialFixture::install(root.path());
    // The client of the daemon's side, installed as the tool is.
    testClient = testing_support::UserPrograms::install(root.path(), ZV_AUTHORIZATION_TEST_CLIENT);
    fs::create_directories(agentDirectory / "Transfer/Ready");
    writeConfiguration("/Library/Application Support/Velmora/Agent/ClientItems/fixture.db");
    writeTiming(fmt::format(R"("authorizationRefusalDelay": {})", kRefusalDelay));
    ASSERT_TRUE(startDaemon());
  }
  void TearDown() override { stopDaemon(); }

  // The trace that sendevents leaves when it has really run. After a refusal the tests check that
  // it is missing, which shows more than the error reply alone.
  fs::path marker() const { return agentDirectory / "Transfer/Ready/.sendevents"; }

  // The core service client's command line as uid 65534 (or root).
  std::vector<std::string> clientCommand(const std::vector<std::string>& steps,
                                         bool asNobody = true) const {
    // Without the user prefix the client keeps the test process's own user, which SetUp has made
    // sure is root.
    auto command =
        asNobody ? testing_support::UserPrograms::asUser(kNobody) : std::vector<std::string>{};
    command.push_back(testClient.string());
    command.insert(command.end(), steps.begin(), steps.end());
    return command;
  }
  // The same run, its steps' lines.
  std::vector<std::string> client(const std::vector<std::string>& steps, bool asNobody = true,
                                  const std::string& input = "") const {
    const auto command = clientCommand(steps, asNobody);
    platform::CommandOptions options;
    options.timeout = 60s;
    options.addedEnvironment = {"ZV_ROOT=" + root.path().string()};
    // The steps that authorize take the password from here rather than from the command line.
    options.standardInput = input;
    const auto result = platform::runCommand(command, options);
    // A client that cannot be run, or that exits with another status than 0, records a failure and
    // gives an empty list. Callers that index the answers therefore assert the size first.
    if (!result || !result->exitedWith(0)) {
      ADD_FAILURE() << (result ? result->standardError : result.error());
      return {};
    }
    std::vector<std::string> lines;
    std::istringstream in(result->standardOutput);
    for (std::string text; std::getline(in, text);) lines.push_back(text);
    return lines;
  }

  fs::path testClient;

  // Linux keeps one folder per thread under /proc/PID/task, so counting the folders counts the
  // threads. It needs a running daemon, as there is no process folder for the pid 0 used
  // otherwise.
  std::size_t daemonThreads() const {
    std::size_t count = 0;
    for (const auto& entry :
         fs::directory_iterator(fmt::format("/proc/{}/task", daemon ? daemon->pid() : 0)))
      count += entry.is_directory() ? 1 : 0;
    return count;
  }
};

// What a user at the terminal sees and gets, for each way the authorization can go.
TEST_F(ControlToolAuthorizationTest, APrivilegedCommandRunsOnlyWithAnAdministratorsPassword) {
  const auto admin = line(CredentialFixture::kAdministrator);
  const auto password = line(CredentialFixture::kAdministratorPassword);
  // The entries of typed answer the questions in turn, name and then password. In the case of the
  // user who is no administrator, the second and third names are bare newlines, so those tries go
  // out under the default name, nobody. The three wrong passwords use up all three tries, while
  // Ctrl-C or the end of input stops at the question where it arrives, with the canceled text
  // instead of the denied one.
  const struct {
    const char* name;
    std::vector<std::string> typed;
    const char* err;
    int status;
    bool ran;
  } cases[] = {
      {"an administrator", {admin, password}, "", 0, true},
      {"a wrong password, then the right one", {admin, "wrong\n", admin, password}, "", 0, true},
      {"three wrong passwords", {admin, "a\n", admin, "b\n", admin, "c\n"}, kDenied, 1, false},
      {"a user who is no administrator",
       {line(CredentialFixture::kUser), line(CredentialFixture::kUserPassword), "\n", "x\n", "\n",
        "y\n"},
       kDenied,
       1,
       false},
      {"Ctrl-C at the password", {admin, "\x03"}, kCanceled, 1, false},
      {"end of input at the name", {"\x04"}, kCanceled, 1, false},
  };
  for (const auto& [name, typed, err, status, ran] : cases) {
    // A marker left by an earlier case would make a refused command look as if it had run.
    fs::remove(marker());
    std::string terminal;
    const auto result = runAsNobody({"sendevents"}, typed, &terminal);
    EXPECT_EQ(result.status, status) << name << "\n" << result.err << terminal;
    EXPECT_EQ(result.err, err) << name;
    EXPECT_EQ(result.out, ran ? "Sending events\n" : "") << name;
    EXPECT_EQ(fs::exists(marker()), ran) << name;
    // The terminal may send a newline out as carriage return and newline, so both forms are
    // accepted. The check also pins the order: the explanation comes first, then the name question
    // with the caller's own account as the default.
    EXPECT_TRUE(terminal.starts_with(std::string(kQuestion) + "\r\nUser name [nobody]: ") ||
                terminal.starts_with(std::string(kQuestion) + "\nUser name [nobody]: "))
        << name << "\n"
        << terminal;
    // The password is never shown.
    EXPECT_EQ(terminal.find(CredentialFixture::kAdministratorPassword), std::string::npos);
  }
  // The same daemon served all the cases, so one look at its log after the loop covers the granted
  // and the refused attempts.
  EXPECT_EQ(daemonLog().find(CredentialFixture::kAdministratorPassword), std::string::npos);
}

// Each privileged command asks first and then runs; the others never ask.
TEST_F(ControlToolAuthorizationTest, EachCommandAsksOnlyWhenItIsPrivileged) {
  const std::vector<std::string> answers{line(CredentialFixture::kAdministrator),
                                         line(CredentialFixture::kAdministratorPassword)};
  // The cases share one daemon and run in order: the diagnostics status has to be read as off
  // before the last case turns it on. An argument list without the final "on" is only a question
  // and needs no approval, although the command is the same.
  const struct {
    std::vector<std::string> arguments;
    bool asks;
    std::string out;
    int status;
  } cases[] = {
      {{"agentid"}, false, "0E0A0051-0000-4000-8000-000000000001\n", 0},
      {{"isregistered"}, false, "Registered\n", 0},
      {{"listclientitems", "-a"}, false, "0 agent actions\n", 0},
      {{"log", "diagnostics"}, false, "Diagnostics: off\n", 0},
      {{"register"}, true, "Registration initiated.\n", 0},
      {{"server", "-i", "WXYZ-1234-ABCD"}, true, "Server and optional install code set.\n", 0},
      {{"updateclientitems"}, true, "", 0},
      {{"runschedule", "0e0a0051-7c1d-4e2b-9a55-0000000000ff"},
       true,
       "Submitted 0e0a0051-7c1d-4e2b-9a55-0000000000ff schedule to be run.\n",
       0},
      {{"log", "diagnostics", "on"}, true, "Enabling diagnostic logging...\nSuccess.\n", 0},
  };
  for (const auto& [arguments, asks, out, status] : cases) {
    const auto shown = fmt::format("{}", fmt::join(arguments, " "));
    std::string terminal;
    // A command that should not ask gets nothing to type. Its terminal output must then lack the
    // question, while its output and status still have to be the expected ones.
    const auto result =
        runAsNobody(arguments, asks ? answers : std::vector<std::string>{}, &terminal);
    EXPECT_EQ(result.out, out) << shown << "\n" << result.err;
    EXPECT_EQ(result.status, status) << shown << "\n" << result.err;
    EXPECT_EQ(terminal.find(kQuestion) != std::string::npos, asks) << shown << "\n" << terminal;
  }
}

TEST_F(ControlToolAuthorizationTest, WithoutATerminalOrADaemonTheCommandFails) {
  platform::CommandOptions options;
  options.addedEnvironment = {"ZV_ROOT=" + root.path().string()};
  options.runAs = platform::UserCredentials{.uid = kNobody, .gid = kNobody, .groups = {kNobody}};
  options.timeout = 60s;
  // setsid puts the tool in a new session, which has no controlling terminal, so opening /dev/tty
  // fails and authorize gives up before it connects to the daemon. With --wait, setsid ends with
  // the tool's own exit status, which is checked below.
  const auto detached =
      platform::runCommand({"/usr/bin/setsid", "--wait", tool().string(), "sendevents"}, options);
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->exitStatus, 1);
  EXPECT_EQ(detached->standardError, kNoInteraction);
  EXPECT_FALSE(fs::exists(marker()));

  // A daemon that cannot be reached must not look like a refusal. The connection's error is no
  // authorization denial, so authorize throws its description after the first try, and the word
  // "Authorization" must not appear in it.
  stopDaemon();
  const auto down = runAsNobody({"register"}, {line(CredentialFixture::kAdministrator),
                                               line(CredentialFixture::kAdministratorPassword)});
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(down.err.starts_with("Error: ")) << down.err;
  EXPECT_EQ(down.err.find("Authorization"), std::string::npos) << down.err;
}

// The daemon refuses every privileged operation to a bare connection of another user, before
// anything runs and after the delay, and the root-only ones even to a granted one.
TEST_F(ControlToolAuthorizationTest, TheDaemonRefusesPrivilegedOperationsWithoutAGrant) {
  // The names are the operations' wire names, the form in which the daemon is asked for them.
  const std::vector<std::string> privileged{"registerWith:",
                                            "setUrl:installCode:with:",
                                            "updateClientItemsWith:",
                                            "runScheduleFor:record:with:",
                                            "sendEventsWith:",
                                            "exportLogsTo:with:",
                                            "setDiagnosticLoggingTo:with:"};
  const std::vector<std::string> rootOnly{
      "retrieveXMLWithClientItemId:reply:", "encryptedClientPasswordWithClientItemId:reply:",
      "clientPasswordHashWithClientItemId:reply:",
      "addEncryptedClientPasswordWithClientItemId:passwordHash:password:reply:"};
  // Kept for comparison after the refused calls. They include setUrl:installCode:with:, so an
  // unchanged file shows that the refusal came before any work.
  const auto configuration = testing_support::readFile(agentDirectory / "agentconfiguration.json");

  std::vector<std::string> steps;
  for (const auto& operation : privileged) steps.insert(steps.end(), {"call", operation});
  for (const auto& operation : rootOnly) steps.insert(steps.end(), {"call", operation});
  // Two operations open to any user end the list. They have to succeed in the same run, after the
  // eleven refusals, so a refusal does not spoil what follows it.
  steps.insert(steps.end(), {"call", "agentIdWith:", "call", "isDiagnosticLoggingEnabledWith:"});
  const auto started = std::chrono::steady_clock::now();
  auto bare = client(steps);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(bare.size(), privileged.size() + rootOnly.size() + 2);
  // The steps are pairs of "call" and an operation, so answer i belongs to steps[2 * i + 1]:
  // answer 7 goes with steps[15], the first root-only operation. The bound is written as i + 2
  // because the size is unsigned and subtracting from a short list would wrap round.
  for (std::size_t i = 0; i + 2 < bare.size(); ++i)
    EXPECT_EQ(bare[i], "error -60005") << steps[2 * i + 1];
  EXPECT_EQ(bare[bare.size() - 2], "ok");
  EXPECT_EQ(bare.back(), "ok");
  // Every refusal waited for the delay.
  EXPECT_GE(took, std::chrono::duration<double>(kRefusalDelay * (bare.size() - 2)));
  EXPECT_EQ(testing_support::readFile(agentDirectory / "agentconfiguration.json"), configuration);
  EXPECT_FALSE(fs::exists(marker()));
  // Asks the daemon itself: the refused setDiagnosticLoggingTo:with: has left logging off.
  EXPECT_EQ(run({"log", "diagnostics"}).out, "Diagnostics: off\n");

  // Granted: the privileged operations run, the root-only ones still do not.
  std::vector<std::string> granted{"authorize", std::string(CredentialFixture::kAdministrator),
                                   "call", "sendEventsWith:"};
  for (const auto& operation : rootOnly) granted.insert(granted.end(), {"call", operation});
  const auto answers =
      client(granted, true, std::string(CredentialFixture::kAdministratorPassword) + "\n");
  // The authorize step gives the token line and sendEventsWith: the next one, so the root-only
  // answers start at index 2.
  ASSERT_EQ(answers.size(), 2 + rootOnly.size());
  EXPECT_TRUE(answers[0].starts_with("token ")) << answers[0];
  EXPECT_EQ(answers[1], "ok");
  for (std::size_t i = 2; i < answers.size(); ++i) EXPECT_EQ(answers[i], "error -60005");
  EXPECT_TRUE(fs::exists(marker()));
}

// What an administrator approves in the control tool is the one command: the grant covers one
// call of that command's operation on the tool's connection and ends with it. Nothing else the
// process does afterwards, on that connection or another, is privileged.
TEST_F(ControlToolAuthorizationTest, TheControlToolsGrantCoversItsOneCommandAndEndsWithIt) {
  // The order of the steps carries the test. The first call spends the grant, so the same
  // operation is refused when it is called again two steps later; the call between them shows that
  // the approval did not reach another operation. The reconnect step prints no line, so the seven
  // steps give six answers.
  const auto answers =
      client({"authorize-command", std::string(CredentialFixture::kAdministrator),
              "sendEventsWith:", "call", "sendEventsWith:", "call", "registerWith:", "call",
              "sendEventsWith:", "reconnect", "present-own", "call", "setUrl:installCode:with:"},
             true, std::string(CredentialFixture::kAdministratorPassword) + "\n");
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(answers[0], "granted");
  EXPECT_EQ(answers[1], "ok") << "the approved command";
  EXPECT_EQ(answers[2], "error -60005") << "another command";
  EXPECT_EQ(answers[3], "error -60005") << "the approved command again";
  EXPECT_EQ(answers[4], "error -60005") << "the grant on another connection";
  EXPECT_EQ(answers[5], "error -60005");
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_EQ(testing_support::readFile(agentDirectory / "agentconfiguration.json")
                .find("intruder.example"),
            std::string::npos);
}

// A token grants only connections of the process it was given to, while both live.
TEST_F(ControlToolAuthorizationTest, ATokenGrantsOnlyItsOwnLiveProcessUntilItExpires) {
  const auto password = std::string(CredentialFixture::kAdministratorPassword) + "\n";
  // Its own process, on another connection.
  const auto own = client({"authorize", std::string(CredentialFixture::kAdministrator), "reconnect",
                           "present-own", "call", "sendEventsWith:"},
                          true, password);
  // One line each for the token, for present-own and for the call; reconnect prints nothing. The
  // call succeeds on the second connection because the token was presented there first.
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(own[1], "granted");
  EXPECT_EQ(own[2], "ok");

  // A dead process's token, presented by another process of the same user; a made-up one.
  const auto token = own[0].substr(6, 64);
  // client() returns only after its process has ended, so the owner of this token is gone by now.
  // The second error shows that a refused present leaves the connection without a grant.
  EXPECT_EQ(client({"present", token, "call", "sendEventsWith:"}),
            (std::vector<std::string>{"error -60005", "error -60005"}));
  // As long as a real token, so its length does not set it apart.
  EXPECT_EQ(client({"present", std::string(64, 'a')}), (std::vector<std::string>{"error -60005"}));

  // Another live process's token.
  testing_support::ChildProcess holder(
      clientCommand({"authorize", std::string(CredentialFixture::kAdministrator), "wait", "60"}),
      {"ZV_ROOT=" + root.path().string()});
  // The holder stays in its 60 s wait step while other processes present its token, so here the
  // refusal cannot come from the owner's death. Reading its line first makes sure that the token
  // has been issued.
  holder.write(password);
  const auto held = holder.readLine(120s);
  ASSERT_TRUE(held && held->starts_with("token ")) << holder.standardError();
  EXPECT_EQ(client({"present", held->substr(6, 64)}), (std::vector<std::string>{"error -60005"}));
  // ... even to root.
  EXPECT_EQ(client({"present", held->substr(6, 64)}, false),
            (std::vector<std::string>{"error -60005"}));

  // An expired one.
  writeTiming(
      fmt::format(R"("authorizationRefusalDelay": {}, "authorizationLifetime": 1)", kRefusalDelay));
  // The wait of 1.5 s outlasts the lifetime of 1 s. The call is then refused on the very
  // connection that was granted, and present-own shows that a new connection cannot bring the
  // token back to life.
  const auto expired = client({"authorize", std::string(CredentialFixture::kAdministrator), "wait",
                               "1.5", "call", "sendEventsWith:", "reconnect", "present-own"},
                              true, password);
  ASSERT_EQ(expired.size(), 3u);
  // The lifetime ends the token line. The daemon was not restarted after the timing was rewritten,
  // so this also shows that it took up the new value while running.
  EXPECT_TRUE(expired[0].ends_with(" 1")) << expired[0];
  EXPECT_EQ(expired[1], "error -60005");
  EXPECT_EQ(expired[2], "error -60005");
}

// Checks of one user run one after the other, each in a helper of its own: the daemon's threads
// are the same afterwards, and no password reaches its log.
TEST_F(ControlToolAuthorizationTest, ChecksOfOneUserRunOneAtATimeInHelpers) {
  // Taken before the first check, as the level to which the count has to return.
  const auto threads = daemonThreads();
  const auto wrong = [&] {
    return client({"authorize", std::string(CredentialFixture::kAdministrator)}, true,
                  "not the password\n");
  };
  const auto started = std::chrono::steady_clock::now();
  // The async policy starts each client on a thread of its own at once. A deferred launch would
  // run them one after the other inside get(), and the time measured would then prove nothing. Run
  // in turn, the two refusals need at least 2 * 0.5 = 1 s; side by side they could be over after
  // little more than 0.5 s.
  auto first = std::async(std::launch::async, wrong);
  auto second = std::async(std::launch::async, wrong);
  EXPECT_EQ(first.get(), (std::vector<std::string>{"error -60005"}));
  EXPECT_EQ(second.get(), (std::vector<std::string>{"error -60005"}));
  // The second waited for the first's refusal, delay included.
  EXPECT_GE(std::chrono::steady_clock::now() - started,
            std::chrono::duration<double>(2 * kRefusalDelay));
  // The right password still gets a token after the two refusals, and adds a granted check to what
  // the thread count and the log are tested for.
  const auto right = client({"authorize", std::string(CredentialFixture::kAdministrator)}, true,
                            std::string(CredentialFixture::kAdministratorPassword) + "\n");
  ASSERT_EQ(right.size(), 1u);
  EXPECT_TRUE(right[0].starts_with("token ")) << right[0];
  // A connection's reader ends a moment after its peer has gone: the count comes back.
  EXPECT_TRUE(testing_support::eventually([&] { return daemonThreads() <= threads; }))
      << daemonThreads() << " threads against " << threads;
  // The line about the granted check shows that the log does record authorizations, which gives
  // the two searches for passwords their meaning.
  const auto log = daemonLog();
  EXPECT_EQ(log.find("not the password"), std::string::npos);
  EXPECT_EQ(log.find(CredentialFixture::kAdministratorPassword), std::string::npos);
  EXPECT_NE(log.find("Authorization for com.velmora.preferences.qelagent as alice granted"),
            std::string::npos);
}

// One user guessing at the core daemon and at zvauthhost at once gets one refused guess per
// delay from the two together: each guess is answered one delay after the one before it,
// whichever daemon took it.
TEST_F(ControlToolAuthorizationTest, GuessesAtBothDaemonsAtOnceShareOneDelay) {
  platform::PlistAuthorizationDatabase rights(root /
                                              platform::PlistAuthorizationDatabase::kLogicalPath);
  // With a single try, one wrong password ends the request, so each run of atTheHost stands for
  // one guess.
  rights.rightSet("com.example.admin", {{"class", "user"}, {"group", "admin"}, {"tries", 1}});
  testing_support::ChildProcess host({ZV_AUTHHOST}, {"ZV_ROOT=" + root.path().string()});
  const auto socket = root / platform::SystemRoot::kSocketFolder / "com.velmora.authorization";
  // The socket appears once the host is listening; a client started earlier would have nothing to
  // connect to.
  ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(socket); }))
      << host.standardError();
  const std::string administrator(CredentialFixture::kAdministrator);
  const auto atTheCoreDaemon = [&] {
    return client({"authorize", administrator}, true, "not the password\n");
  };
  // Runs as the same user as atTheCoreDaemon, since the shared delay is counted per user. The new
  // session has no controlling terminal, and the name and password are supplied on standard input.
  const auto atTheHost = [&] {
    auto command = testing_support::UserPrograms::asUser(kNobody);
    command.insert(command.end(), {"/usr/bin/setsid", "--wait", ZV_AUTHORIZE, "com.example.admin"});
    platform::CommandOptions options;
    options.timeout = 60s;
    options.addedEnvironment = {"ZV_ROOT=" + root.path().string()};
    options.standardInput = administrator + "\nnot the password\n";
    const auto result = platform::runCommand(command, options);
    // A run that did not come about gives -1, so it cannot pass for the status 1 expected of a
    // refusal.
    return result ? result->exitStatus : -1;
  };
  // Three guesses at each of two daemons make six, so the least time is 6 * 0.5 = 3 s. If each
  // daemon kept a delay of its own, they could finish side by side in about 1.5 s, which the bound
  // at the end rejects.
  constexpr int kEach = 3;
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::future<std::vector<std::string>>> core;
  std::vector<std::future<int>> authorizations;
  // Launching in alternation puts guesses in front of both daemons at the same time, which is the
  // case under test.
  for (int i = 0; i < kEach; ++i) {
    core.push_back(std::async(std::launch::async, atTheCoreDaemon));
    authorizations.push_back(std::async(std::launch::async, atTheHost));
  }
  // Each get() waits for its client, so the time below is taken after the last of the six answers.
  for (auto& answer : core) EXPECT_EQ(answer.get(), (std::vector<std::string>{"error -60005"}));
  for (auto& answer : authorizations) EXPECT_EQ(answer.get(), 1) << host.standardError();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took.count(), 2 * kEach * kRefusalDelay)
      << 2 * kEach << " guesses answered in " << took.count() << " s";
}

}  // namespace
}  // namespace agentctl_tests
