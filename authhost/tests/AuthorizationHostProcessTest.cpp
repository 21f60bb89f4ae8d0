/*
 * Starts the real zvauthhost as a child in a temporary root and asks it for rights through the
 * real zvauthorize, judging by exit status, standard error and the host's log. SetUp puts the
 * timing file, credential check and rights database in place before the host starts, then waits
 * for its socket, so a test body begins with a host to ask. Derived fixtures set their refusal
 * delay or command prefix in the constructor, which runs before SetUp reads them. Clients take the
 * same root from their environment and their answers from piped standard input.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "authhost/AuthorizationHostProtocol.h"
#include "platform/authorization/linux/PlistAuthorizationDatabase.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/CredentialFixture.h"
#include "testing/support/Eventually.h"
#include "testing/support/TestRoot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Array = platform::PlistValue::Array;
using Fixture = testing_support::CredentialFixture;
using zv::AuthorizationHostProtocol;

constexpr double kRefusalDelay = 0.5;

// zvauthhost as a child in a test root with fixture rights, accounts and PAM service, asked by
// the real zvauthorize, which answers its questions from standard input.
class AuthorizationHostProcessTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so bodies use `host`
  // without checking it for null.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "zvauthhost runs as root only";
    if (auto why = Fixture::whyUnavailable()) GTEST_SKIP() << *why;
    Fixture::install(root.path());
    // Users other than root reach the host's socket.
    ::chmod(root.path().c_str(), 0755);
    // Doubled braces are fmt's escape for a literal one: a delay of 0.5 gives
    // {"authorizationRefusalDelay": 0.5}.
    testing_support::writeFile(
        root / "/etc/velmora/timing.json",
        fmt::format(R"({{"authorizationRefusalDelay": {}}})", refusalDelay));
    ::chmod((root / "/etc/velmora/timing.json").c_str(), 0644);
    const auto install = root / platform::SystemRoot::kInstallFolder;
    fs::create_directories(install);
    fs::copy_file(ZV_CREDENTIAL_CHECK, install / "zvcredentialcheck");
    platform::PlistAuthorizationDatabase rights(root /
                                                platform::PlistAuthorizationDatabase::kLogicalPath);
    rights.rightSet("com.example.open", {{"class", "allow"}});
    rights.rightSet("com.example.closed", {{"class", "deny"}});
    // One try, because the typed input holds a single name and password: a second question would
    // meet the end of input and be answered as a cancellation, status 2 instead of 1.
    rights.rightSet("com.example.admin", {{"class", "user"}, {"group", "admin"}, {"tries", 1}});
    rights.rightSet("com.example.managed", {{"class", "evaluate-mechanisms"},
                                            {"mechanisms", Array{"QelAuthPlugin:Evaluate"}}});
    // Decided by who asks, with nothing typed: root gets 0 and uid 65534 gets 1, which the
    // database test uses as its baseline.
    rights.rightSet("com.example.rootonly", {{"class", "rule"}, {"rule", "is-root"}});
    auto command = hostPrefix;
    command.push_back(ZV_AUTHHOST);
    host = std::make_unique<testing_support::ChildProcess>(command, environment());
    const auto socket = root / platform::SystemRoot::kSocketFolder /
                        std::string(AuthorizationHostProtocol::kServiceName);
    // A client started before the socket exists would find no service and end with status 3.
    ASSERT_TRUE(testing_support::eventually([&] { return fs::exists(socket); }))
        << host->standardError();
  }

  // The host's delay before it answers a refusal, in seconds.
  double refusalDelay = kRefusalDelay;

  // Given to the host and to each client alike, so that both resolve their paths in the same root.
  std::vector<std::string> environment() const { return {"ZV_ROOT=" + root.path().string()}; }

  // A status of -1 means there was no exit status: the command could not be run, with the reason
  // in `standardError`, or a signal ended it. It cannot be mistaken for an answer, which is 0 to
  // 3.
  struct Run {
    int status = -1;
    std::string standardError;
  };
  // Blocks until the client ends. It changes no member, so several threads may call it at once.
  // The `--wait` makes setsid return the client's own exit status even where it has to fork.
  Run authorize(std::vector<std::string> arguments, const std::string& typed,
                bool asNobody = false) const {
    // In a session of its own, without a terminal: it reads standard input.
    arguments.insert(arguments.begin(), {"/usr/bin/setsid", "--wait", program});
    // Inserted last and so first on the command line: setpriv drops to uid 65534 and then runs
    // setsid, which runs the client.
    if (asNobody)
      arguments.insert(arguments.begin(),
                       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    platform::CommandOptions options;
    // Must stay above the longest wait in these tests: four guesses in turn at 10 s each keep the
    // last client for about 40 s.
    options.timeout = 60s;
    options.addedEnvironment = environment();
    options.standardInput = typed;
    const auto result = platform::runCommand(arguments, options);
    if (!result) return {-1, result.error()};
    return {result->terminatingSignal == 0 ? result->exitStatus : -1, result->standardError};
  }

  std::string hostLog() const {
    return testing_support::readFile(root / "var/log/velmora/zvauthhost.log");
  }

  // Declared before `host`, so it is destroyed after it: the child's handle goes first, then the
  // folder it works in.
  testing_support::TestRoot root;
  // A command line in front of the host's.
  std::vector<std::string> hostPrefix;
  std::unique_ptr<testing_support::ChildProcess> host;
  // The client to run; a test may point it at a copy elsewhere.
  std::string program = ZV_AUTHORIZE;
};

// The host without the capabilities that let root read any file, so that a database of mode
// 000 is as unreadable to it as to anybody.
class AuthorizationHostWithoutReadOverrideTest : public AuthorizationHostProcessTest {
 protected:
  // Both sets must lose the capabilities: when root executes a program, it gains what is in either
  // the bounding or the inheritable set.
  AuthorizationHostWithoutReadOverrideTest() {
    hostPrefix = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search",
                  "--inh-caps=-dac_override,-dac_read_search"};
  }
};

TEST_F(AuthorizationHostProcessTest, DecidesEachRightByItsDefinitionAndTheCredentialsGiven) {
  // Name first, then password, one line each, in the order the client reads them.
  const std::string alice = std::string(Fixture::kAdministrator) + "\n" +
                            std::string(Fixture::kAdministratorPassword) + "\n";
  const std::string bob =
      std::string(Fixture::kUser) + "\n" + std::string(Fixture::kUserPassword) + "\n";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string typed;
    int status;
  };
  // With empty input the client's first read fails and it replies false, hence 2 for a right that
  // asks. Rights decided without a question give 0 or 1 on the same empty input.
  const Case cases[] = {
      {"an allowed right", {"com.example.open"}, "", 0},
      {"a denied right", {"com.example.closed"}, "", 1},
      {"a right without a definition asks for an administrator", {"com.example.unknown"}, alice, 0},
      {"an administrator's credentials", {"com.example.admin"}, alice, 0},
      {"a UTF-8 password typed wrong", {"com.example.admin"}, "alice\nZurich 7 secret\n", 1},
      {"right credentials of a user who is no administrator", {"com.example.admin"}, bob, 1},
      {"nothing typed cancels", {"com.example.admin"}, "", 2},
      {"a prompt of its own", {"com.example.admin", "--prompt", "Let me in"}, alice, 0},
      {"a plug-in that asks nobody denies", {"com.example.managed"}, "", 1},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto run = authorize(test.arguments, test.typed);
    EXPECT_EQ(run.status, test.status) << run.standardError << host->standardError();
    // The password never reaches a log line.
    EXPECT_EQ(host->standardError().find(std::string(Fixture::kAdministratorPassword)),
              std::string::npos);
  }
}

// Refusals slow enough that no loaded machine's lag outlasts them.
class AuthorizationHostSlowRefusalsTest : public AuthorizationHostProcessTest {
 protected:
  AuthorizationHostSlowRefusalsTest() { refusalDelay = 10; }
};

// Any user may ask, so one user's guesses are slowed: checked one at a time, each refusal
// answered after the delay, during which that user's next guess waits; another user's right
// password waits for none of them, so it is answered while a guess still waits.
TEST_F(AuthorizationHostSlowRefusalsTest, OneUsersGuessesWaitForEachOthersRefusalsOnly) {
  const std::string guess = std::string(Fixture::kAdministrator) + "\nnot the password\n";
  const auto started = std::chrono::steady_clock::now();
  // Futures from std::async wait for their thread when destroyed, and these are destroyed before
  // `guess`, which the threads use by reference.
  std::vector<std::future<Run>> guesses;
  // The explicit launch policy matters: a deferred call would not start before get(), and would
  // count as not ready below without having asked anything. All four ask as uid 65534, so they
  // share one queue.
  for (int i = 0; i < 4; ++i)
    guesses.push_back(std::async(std::launch::async,
                                 [&] { return authorize({"com.example.admin"}, guess, true); }));
  const auto right = std::string(Fixture::kAdministrator) + "\n" +
                     std::string(Fixture::kAdministratorPassword) + "\n";
  const auto asked = std::chrono::steady_clock::now();
  // Asked as root but with the same account name as the guesses, which shows that the wait belongs
  // to the asking user, not to the account being tried.
  EXPECT_EQ(authorize({"com.example.admin"}, right).status, 0);
  std::printf("the right password was answered in %.3f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
  // Polls without blocking, and must come before the get() calls, which wait for each guess to
  // finish.
  EXPECT_TRUE(std::any_of(guesses.begin(), guesses.end(),
                          [](auto& guessed) { return guessed.wait_for(0s) != std::future_status::ready; }))
      << "the right password was answered after every refusal";
  for (auto& guessed : guesses) EXPECT_EQ(guessed.get().status, 1);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  // One at a time, four refusals take at least 4 × 10 = 40 s; side by side they would take about
  // 10.
  EXPECT_GE(took.count(), 4 * refusalDelay) << "four guesses answered in " << took.count() << " s";
}

// The person asked is shown the program where it lies on this machine, not its logical place.
TEST_F(AuthorizationHostProcessTest, ThePromptNamesTheAskingProgramWhereItIsInstalled) {
  const auto installed = root / platform::SystemRoot::kInstallFolder / "zvauthorize";
  fs::copy_file(ZV_AUTHORIZE, installed);
  program = installed.string();
  // Empty input cancels, but the client prints the prompt to standard error before it reads, so
  // the text is there to check.
  const auto run = authorize({"com.example.admin"}, "");
  EXPECT_EQ(run.status, 2) << host->standardError();
  EXPECT_NE(run.standardError.find(installed.string() + " wants to make changes."),
            std::string::npos)
      << run.standardError;
}

TEST_F(AuthorizationHostProcessTest, RefusesBadArgumentsAndTextsOverTheLimitBeforeAsking) {
  // 4097 bytes, one more than the limit.
  const std::string tooLong(AuthorizationHostProtocol::kMaximumText + 1, 'r');
  const std::vector<std::vector<std::string>> refused = {{},
                                                         {"a", "b"},
                                                         {"--bogus", "com.example.open"},
                                                         {tooLong},
                                                         {"com.example.open", "--prompt", tooLong}};
  for (const auto& arguments : refused) {
    // front() needs a non-empty list, and the cut keeps the 4097-byte right out of the trace.
    SCOPED_TRACE(arguments.empty() ? "(nothing)" : arguments.front().substr(0, 20));
    EXPECT_EQ(authorize(arguments, "").status, 2);
  }
}

TEST_F(AuthorizationHostProcessTest, WithoutTheHostTheClientSaysSoWithStatusThree) {
  // Waiting for the exit matters: a host still shutting down might yet answer.
  host->kill(SIGTERM);
  host->wait();
  const auto run = authorize({"com.example.open"}, "");
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.standardError.find("cannot be asked"), std::string::npos) << run.standardError;
}

// Whatever is wrong with the rights database, every right is denied, root's too, and none falls
// back to asking for an administrator; one error line names the database and its fault. A
// missing database is an empty one: a right without a definition asks for an administrator.
TEST_F(AuthorizationHostWithoutReadOverrideTest, ADatabaseThatCannotBeReadDeniesEveryRight) {
  const auto file = root / platform::PlistAuthorizationDatabase::kLogicalPath;
  const auto intact = testing_support::readFile(file);
  EXPECT_EQ(authorize({"com.example.rootonly"}, "", true).status, 1);
  EXPECT_EQ(authorize({"com.example.rootonly"}, "").status, 0);

  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string fault;
  };
  // Keeps its own copy of the bytes, since the arguments are temporaries, but refers to `file`,
  // which outlives the cases.
  const auto replaceWith = [&](const std::string& bytes) {
    return [&file, bytes] { testing_support::writeFile(file, bytes); };
  };
  // Each fault is the text expected right after the path in the log line. Those ending in a colon
  // leave the parser's own reason open. The garbage is given its length, 11, because it contains a
  // zero byte that would otherwise end it.
  const Case cases[] = {
      {"an empty file", replaceWith(""), "is empty"},
      {"a truncated file", replaceWith(intact.substr(0, intact.size() / 2)), "cannot be parsed: "},
      {"garbage bytes", replaceWith(std::string("\x89PNG\r\n\x1a\n\0\xff\x01", 11)),
       "cannot be parsed: "},
      {"a list at the top", replaceWith("<plist version=\"1.0\"><array/></plist>"),
       "does not hold a dictionary of rights"},
      {"a right that is no dictionary",
       replaceWith("<plist version=\"1.0\"><dict><key>com.example.rootonly</key>"
                   "<string>is-root</string></dict></plist>"),
       "holds 'com.example.rootonly', whose definition is no dictionary"},
      {"a folder in its place",
       [&] {
         fs::remove(file);
         fs::create_directory(file);
       },
       "is a folder, not a file"},
      {"a link in its place",
       [&] {
         // The link leads to the intact database, so the link itself is the only thing wrong.
         fs::rename(file, file.string() + ".intact");
         fs::create_symlink(file.string() + ".intact", file);
       },
       "is a link, which is not followed"},
      {"mode 000", [&] { ::chmod(file.c_str(), 0); }, "cannot be read: Permission denied"},
      {"owned by another user", [&] { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); },
       "is owned by uid 65534, not root"},
      {"writable by others", [&] { ::chmod(file.c_str(), 0666); },
       "may be changed by others than its owner (mode 0666)"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    test.damage();
    // Marks the end of the log so far, so that lines from earlier cases cannot satisfy this one.
    const auto before = hostLog().size();
    const auto asked = authorize({"com.example.rootonly"}, "", true);
    // Status 1, not 2: had the host fallen back to asking for an administrator, the empty input
    // would have cancelled.
    EXPECT_EQ(asked.status, 1) << asked.standardError;
    // Root asks for a right that allows everybody, so only the unreadable database can make this a
    // denial.
    EXPECT_EQ(authorize({"com.example.open"}, "").status, 1);
    const std::string line = "The rights database cannot be read, so com.example.rootonly for ";
    const auto fault = ": " + file.string() + " " + test.fault;
    std::string logged;
    // The line may reach the file after the client has its answer; this looks up to 1000 times, 10
    // ms apart, about 10 s.
    for (int i = 0; i < 1000 && logged.find(fault) == std::string::npos; ++i) {
      logged = hostLog().substr(before);
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(logged.find(line), std::string::npos) << logged;
    EXPECT_NE(logged.find(fault), std::string::npos) << logged;
    // Removing before rewriting also undoes a changed owner or mode, which writing into the
    // existing file would keep. remove_all takes the folder as well, and removes a link without
    // touching its target.
    fs::remove_all(file);
    fs::remove(file.string() + ".intact");
    testing_support::writeFile(file, intact);
    ::chmod(file.c_str(), 0600);
  }

  fs::remove(file);
  // Here the host does ask for an administrator, and the empty input cancels: 2, where a damaged
  // database gave 1.
  EXPECT_EQ(authorize({"com.example.rootonly"}, "", true).status, 2);
}

}  // namespace
