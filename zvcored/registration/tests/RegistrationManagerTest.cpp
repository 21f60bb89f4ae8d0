/*
 * Drives RegistrationManager against a test server, with a timer that fires only when a test calls
 * its handler. The fixture starts a manager, and each tick then runs one registration attempt to
 * its end on the io_context. Tests arrange the server's answer or a fault, tick, and look at the
 * request sent, the saved configuration, the keychain, the client item store, the log and the
 * timer's next interval. That interval carries the back-off from one attempt to the next, so the
 * order of ticks matters.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <regex>

#include "base/config/names/Constants.h"
#include "base/config/util/Base64.h"
#include "base/security/DataDigest.h"
#include "base/security/SecurityUtilities.h"
#include "base/server/transport/tests/ServerTestFixture.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "platform/keychain/KeychainServices.h"
#include "testing/support/FakeMachineFacts.h"
#include "testing/support/InstalledAgentPrograms.h"
#include "testing/support/ScratchTmpfs.h"
#include "zvcored/core/tests/ManualTimer.h"
#include "zvcored/registration/RegistrationManager.h"

using zv::RegistrationManager;

namespace {

// The client item store over a real database file; the policies handed over are recorded.
class RecordingClientItems : public zv::RegistrationClientItems {
 public:
  explicit RecordingClientItems(std::shared_ptr<zv::ClientItemDatabase> database)
      : database_(std::move(database)) {}
  bool updateDatabaseIfNeeded() override {
    ++databaseUpdates;
    // Taken when the manager first comes to the store, so that a test can tell whether the reply's
    // time was noted before that.
    storeReached = std::chrono::steady_clock::now();
    return storeOpens;
  }
  // Records the call before looking at overtaken, so an overtaken reply still counts as handed
  // over. The empty optional means overtaken; otherwise each digest is reported as added, which is
  // where the "1 added" in the log comes from.
  std::expected<std::optional<Summaries>, std::string> processApplicableDigests(
      const std::vector<zv::ClientItemDigest>& digests,
      std::chrono::steady_clock::time_point answered) override {
    processed.push_back(digests);
    answeredAt.push_back(answered);
    if (overtaken) return std::nullopt;
    Summaries summaries;
    for (const auto& digest : digests)
      summaries.emplace(digest.itemId, zv::ClientItemSummary(digest.itemId, "policy", {},
                                                             zv::ClientItemSummary::Status::Added));
    return summaries;
  }
  std::shared_ptr<zv::ClientItemDatabase> clientItemDatabase() override { return database_; }

  int databaseUpdates = 0;
  bool storeOpens = true;
  // Whether the store has applied newer applicable policies than the reply's.
  bool overtaken = false;
  std::chrono::steady_clock::time_point storeReached;
  // Filled together with processed, so equal positions belong to the same call.
  std::vector<std::chrono::steady_clock::time_point> answeredAt;
  std::vector<std::vector<zv::ClientItemDigest>> processed;

 private:
  std::shared_ptr<zv::ClientItemDatabase> database_;
};

class RegistrationManagerTest : public transport_tests::ServerTestFixture {
 protected:
  void SetUp() override {
    ServerTestFixture::SetUp();
    testing_support::InstalledAgentPrograms::install(root.path());
    // No local users, so no user's keychain is looked at.
    testing_support::writeFile(root / "accounts/etc/passwd", "");
    // This setting lies outside the fixture, so TearDown clears it again to keep it from reaching
    // later tests.
    platform::setDirectoryServiceForTesting(
        std::make_shared<platform::AccountFilesDirectory>(root / "accounts"));
    zv::RawConfig raw;
    raw.baseUrl = server->baseUrl("localhost");
    raw.installCode = kInstallCode;
    raw.agentId = zv::Uuid::parse("5D0C2A8E-3B1F-4C6A-9E7D-2F8B1A0C4D6E");
    configuration = std::make_unique<zv::AgentConfiguration>(raw);
    auto database = zv::ClientItemDatabase::create(root / "clientitems.db");
    ASSERT_TRUE(database);
    clientItems = std::make_shared<RecordingClientItems>(std::move(*database));
    // The manager takes ownership of the timer. The plain pointer kept here is valid only as long
    // as the manager holds on to it.
    auto fake = std::make_unique<core_tests::ManualTimer>(RegistrationManager::kDueNow);
    timer = fake.get();
    manager =
        RegistrationManager::make(*configuration, clientItems, io.get_executor(), std::move(fake));
    // start only queues work on the io_context. The timer has its handler and is resumed once the
    // queue has run, so tick can't be used before that.
    manager->start();
    runQueued();
  }
  void TearDown() override {
    platform::setDirectoryServiceForTesting(nullptr);
    ServerTestFixture::TearDown();
  }

  // run returns when no work is left and leaves the context stopped. Without restart first, a
  // later run would return at once and the queued work would stay undone.
  void runQueued() {
    io.restart();
    io.run();
  }
  // One tick of the timer, run to its end.
  void tick() {
    // A failed assertion here leaves only this helper, not the test that called it. It keeps an
    // empty handler from being called.
    ASSERT_TRUE(timer->handler);
    timer->handler();
    runQueued();
  }
  // Reads the configuration back from its file, so tests see what was saved and not what is held
  // in memory. It throws on failure because the gtest assertions that end a test can't be used in
  // a function that returns a value.
  zv::RawConfig savedConfiguration() {
    auto saved = zv::AgentConfiguration::load(std::string(zv::Constants::File::agentConfiguration));
    if (!saved) throw std::runtime_error(saved.error());
    return *saved;
  }
  // The fault serves for one request, after which the server gives its normal answer again.
  void answerNext(int status) {
    server->injectFault("/Agent/v1/registrations",
                        {.kind = devserver::Fault::Kind::Status, .status = status, .times = 1});
  }

  static constexpr const char* kInstallCode = "SECRET-INSTALL-CODE-7731";
  testing_support::ScopedMachineFacts facts;
  testing_support::LogCapture log;
  // Declared before the manager and so destroyed after it: the manager works with an executor of
  // this context.
  asio::io_context io;
  std::unique_ptr<zv::AgentConfiguration> configuration;
  std::shared_ptr<RecordingClientItems> clientItems;
  core_tests::ManualTimer* timer = nullptr;
  std::shared_ptr<RegistrationManager> manager;
};

}  // namespace

TEST_F(RegistrationManagerTest, RegistersAndKeepsWhatTheReplySays) {
  EXPECT_TRUE(timer->resumed);
  // A start makes the first attempt due after one second. The longer waits below are set only when
  // an attempt has ended.
  EXPECT_EQ(timer->interval, 1.0);
  tick();

  ASSERT_EQ(server->registrations().size(), 1u);
  const auto request = server->registrations().front();
  EXPECT_EQ(request["InstallCode"], kInstallCode);
  EXPECT_EQ(request["ResourceId"], "5D0C2A8E-3B1F-4C6A-9E7D-2F8B1A0C4D6E");
  EXPECT_EQ(request["Name"], "Test Machine");
  EXPECT_EQ(request["InstalledAgents"].size(), 6u);
  EXPECT_EQ(request["OSInformation"]["OSType"], 1);
  EXPECT_TRUE(request["Sid"].get<std::string>().starts_with("S-1-5-21-"));
  EXPECT_FALSE(request.contains("AddtionalResourceData"));

  // The configuration file: platform id, the URL on the server's other name, the certificate's
  // thumbprint, and the install code used up.
  const auto saved = savedConfiguration();
  EXPECT_EQ(saved.platformId, zv::Uuid::parse(server->instanceId()));
  // The agent was configured with "localhost" and the reply gives the same server as 127.0.0.1.
  // The different host name is what makes it visible later which of the two URLs is used.
  EXPECT_EQ(saved.baseUrlOverride, server->baseUrl("127.0.0.1"));
  // The thumbprint is taken over the decoded certificate bytes, not over the Base64 text the
  // server sends.
  const auto der = *zv::base64Decode(server->serverCertificateBase64());
  EXPECT_EQ(saved.currentServerCertificateThumbprint, zv::sha1Hexadecimal(der));
  EXPECT_EQ(saved.installCode, std::nullopt);
  // The database's name came from the new platform id and URL at once, with no complaint.
  EXPECT_FALSE(log->contains("Cannot derive client item database name"));

  // The certificate is in the agent's own System keychain.
  auto system =
      platform::KeychainServices::shared()->defaultKeychain(platform::PreferenceDomain::System);
  ASSERT_TRUE(system);
  const auto held = (*system)->certificates();
  ASSERT_TRUE(held);
  EXPECT_TRUE(
      std::any_of(held->begin(), held->end(), [&](const auto& item) { return item.der == der; }));

  // The shared secret, encrypted for the agent certificate, reads back as the text received.
  auto stored = clientItems->clientItemDatabase()->encryptedClientPassword(
      configuration->agentId().uuidValue());
  // Two checks in one: the read must succeed, and it must also have found an entry for this agent.
  ASSERT_TRUE(stored && *stored);
  // The received text must not stand readable in the stored value; the decryption below shows that
  // it can still be recovered.
  EXPECT_EQ(stored->value().find(server->sharedSecret()), std::string::npos);
  EXPECT_EQ(
      zv::SecurityUtilities::decrypt(**stored, *configuration->agentCertificate(),
                                     *configuration->agentPrivateKey(), zv::TextEncoding::Utf8),
      server->sharedSecret());

  // The empty policy list counts: handed over, and the long interval.
  ASSERT_EQ(clientItems->processed.size(), 1u);
  EXPECT_EQ(clientItems->databaseUpdates, 1);
  // 86400 seconds is one day, the wait after a successful registration.
  EXPECT_EQ(timer->interval, 86400);
  EXPECT_TRUE(log->contains("Agent has 0 applicable policies and is considered registered."));

  // The install code never reaches the log.
  EXPECT_FALSE(log->contains(kInstallCode));
  EXPECT_TRUE(log->contains("install code present"));

  // The next attempt goes to the URL it was given and carries no install code.
  tick();
  const auto requests = server->requests();
  // The ten characters are the address and its colon; the port that follows differs between runs.
  EXPECT_EQ(requests.back().host.substr(0, 10), "127.0.0.1:");
  EXPECT_FALSE(server->registrations().back().contains("InstallCode"));
  EXPECT_TRUE(log->contains("install code absent"));
}

// The steps form one sequence, and each starts from the interval the one before left. From an
// initial time of 60 seconds, failures give 120, 240 and 480. A 404 or 403 goes straight to 86400,
// and the server error after the 404 stays there, as doubling to 172800 would pass the cap.
// registerAgent starts again at one second, after which a reply without policies gives 60 each
// time.
TEST_F(RegistrationManagerTest, FollowsTheBackOffSchedule) {
  devserver::RegistrationAnswer withoutPolicies;
  // An absent list, unlike an empty one, doesn't count as being registered, so the agent keeps
  // asking at the initial time.
  withoutPolicies.applicablePolicies.reset();
  withoutPolicies.sendUrlOverride = false;
  // Copied after the URL override was turned off, so neither answer moves the agent to another
  // address in the middle of the sequence.
  devserver::RegistrationAnswer withPolicies = withoutPolicies;
  withPolicies.applicablePolicies = std::vector<devserver::RegistrationAnswer::Digest>{
      {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "abc="}};

  struct Step {
    const char* what;
    std::function<void()> arrange;
    double interval;  // after the tick
  };
  const std::vector<Step> steps{
      {"first attempt, server error: initial time doubled", [&] { answerNext(500); }, 120},
      {"unavailable", [&] { answerNext(503); }, 240},
      {"undecodable reply",
       [&] {
         server->injectFault("/Agent/v1/registrations",
                             {.kind = devserver::Fault::Kind::Garbage, .times = 1});
       },
       480},
      {"not found: the long wait at once", [&] { answerNext(404); }, 86400},
      {"after a 4xx, a server error stays at the cap", [&] { answerNext(500); }, 86400},
      {"a registration request restarts; reply without policies keeps the initial time",
       [&] {
         // This answer stays set on the server, so the next step, which arranges nothing, gets it
         // again.
         server->setRegistrationAnswer(withoutPolicies);
         manager->registerAgent();
         runQueued();
         EXPECT_EQ(timer->interval, 1.0);
       },
       60},
      {"again without policies: unchanged", [] {}, 60},
      {"forbidden", [&] { answerNext(403); }, 86400},
      {"back to the start, then policies: the registration time",
       [&] {
         manager->registerAgent();
         runQueued();
         server->setRegistrationAnswer(withPolicies);
       },
       86400},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.arrange();
    tick();
    EXPECT_EQ(timer->interval, step.interval);
  }
  // Only the last step's reply carried policies. The two replies without any must not reach the
  // store, not even as an empty list.
  ASSERT_EQ(clientItems->processed.size(), 1u);
  EXPECT_EQ(clientItems->processed[0].front().hash, "abc=");
  EXPECT_TRUE(
      log->contains("On registration, 0 applicable policies are up-to-date, 1 added, 0 "
                    "updated, 0 removed."));
  EXPECT_TRUE(log->contains("Agent registration failed: "));
}

TEST_F(RegistrationManagerTest, FailuresBeforeAnyReply) {
  // No agents installed: nothing is sent.
  std::filesystem::remove_all(root / "usr/local/velmora/agent");
  // The folder is put back empty, so the programs are missing but their place isn't.
  std::filesystem::create_directories(root / "usr/local/velmora/agent");
  tick();
  EXPECT_TRUE(
      log->contains("Agent registration failed: The required installed agents are missing."));
  EXPECT_TRUE(server->registrations().empty());
  // A failure before sending counts in the back-off like one from the server: 60 doubled here, and
  // doubled again below.
  EXPECT_EQ(timer->interval, 120);

  // A server that no longer answers: the interval doubles, nothing is changed.
  testing_support::InstalledAgentPrograms::install(root.path());
  server->stop();
  tick();
  EXPECT_EQ(timer->interval, 240);
  // The install code is given up only after a reply was kept. Losing it here would leave the next
  // attempt without one.
  EXPECT_EQ(configuration->installCode(), kInstallCode);
  EXPECT_EQ(configuration->platformId(), std::nullopt);
}

TEST_F(RegistrationManagerTest, UnusablePartsOfAReplyChangeNothingElse) {
  devserver::RegistrationAnswer answer;
  answer.serverCertificateText = "%%% not Base64 %%%";
  server->setRegistrationAnswer(answer);
  // A store without an open database: the secret is dropped without a word.
  auto noDatabase = std::make_shared<RecordingClientItems>(nullptr);
  // A second manager with its own timer, because the fixture's manager holds the store that has a
  // database. They share the io_context, but the fixture's timer never fires here, so the only
  // registration comes from this one.
  auto fake = std::make_unique<core_tests::ManualTimer>(RegistrationManager::kDueNow);
  auto* ownTimer = fake.get();
  auto other =
      RegistrationManager::make(*configuration, noDatabase, io.get_executor(), std::move(fake));
  other->start();
  runQueued();
  ownTimer->handler();
  runQueued();

  const auto saved = savedConfiguration();
  // The good part of the same reply is kept although the certificate in it is unusable.
  EXPECT_EQ(saved.platformId, zv::Uuid::parse(server->instanceId()));
  EXPECT_EQ(saved.currentServerCertificateThumbprint, std::nullopt);
  auto system =
      platform::KeychainServices::shared()->defaultKeychain(platform::PreferenceDomain::System);
  EXPECT_TRUE((*system)->certificates()->empty());
  EXPECT_FALSE(log->contains("Failed save certificate to keychain"));
  EXPECT_FALSE(log->contains("Failed to store shared secret"));
  // Dropping the certificate and the secret doesn't make the attempt a failure: the next one comes
  // after the long wait.
  EXPECT_EQ(ownTimer->interval, 86400);
}

TEST_F(RegistrationManagerTest, AHugeRegistrationTimeIsLoggedAsAFutureDate) {
  // About 31,700 years: more than the clock's nanoseconds can count.
  zv::RawConfig raw = configuration->rawConfigRepresentation();
  // 1e15 milliseconds are 1e21 nanoseconds, while a signed 64-bit count ends near 9.2e18, about
  // 292 years. Adding this wait to the time in nanoseconds would overflow.
  raw.registerTimeMilliseconds = 1e15;
  zv::AgentConfiguration longWait(raw);
  // A fixed present for the manager's clock. It is captured by reference and declared before the
  // manager, so it outlives it.
  const auto newYear = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
  auto fake = std::make_unique<core_tests::ManualTimer>(RegistrationManager::kDueNow);
  auto* ownTimer = fake.get();
  auto other = RegistrationManager::make(longWait, clientItems, io.get_executor(), std::move(fake),
                                         [&] { return newYear; });
  other->start();
  runQueued();
  ownTimer->handler();
  runQueued();

  // The captured number is the year. A sum that wrapped round would show a year no later than
  // 2026.
  const std::regex pattern("considered registered\\. Next registration at \\w+ \\d+, (\\d+) at");
  std::smatch match;
  // Without this flag the test would pass when no log line matches, since the loop would then
  // check nothing.
  bool found = false;
  for (const auto& line : log->lines()) {
    if (!std::regex_search(line.message, match, pattern)) continue;
    found = true;
    EXPECT_GT(std::stoi(match[1]), 2026) << line.message;
  }
  EXPECT_TRUE(found);
}

TEST_F(RegistrationManagerTest, AManagerReleasedBeforeItsStartRanLeavesItsTimerAlone) {
  // The timer reports every call it gets after it is gone.
  struct Watched {
    bool gone = false;
    int callsAfterGone = 0;
  };
  // Static, because a local class can't use the function's ordinary variables, and because the
  // counts must outlive the timer. It is set anew below, so that a repeated run doesn't see old
  // values.
  static Watched watched;
  class WatchedTimer : public core_tests::ManualTimer {
   public:
    WatchedTimer() : ManualTimer(RegistrationManager::kDueNow) {}
    ~WatchedTimer() override { watched.gone = true; }
    void setEventHandler(std::function<void()>) override {
      if (watched.gone) ++watched.callsAfterGone;
    }
    void resume() override {
      if (watched.gone) ++watched.callsAfterGone;
    }
  };
  watched = {};
  auto other = RegistrationManager::make(*configuration, clientItems, io.get_executor(),
                                         std::make_unique<WatchedTimer>());
  other->start();
  // Drops the test's hold on the manager while its start is still queued. The run that follows
  // lets that queued work go ahead, and it must not reach the timer once the timer is gone.
  other.reset();
  runQueued();
  EXPECT_TRUE(watched.gone);
  EXPECT_EQ(watched.callsAfterGone, 0);
}

// A reply that cannot be kept is no registration: the attempt ends as one that failed, with
// its line and the failures' interval, leaving the policies alone, and the next attempt after
// the fault is gone registers.
TEST_F(RegistrationManagerTest, AReplyThatCannotBeKeptEndsTheAttemptAsAFailure) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the full file system is a tmpfs the test mounts: needs root";
  devserver::RegistrationAnswer withPolicies;
  withPolicies.applicablePolicies = std::vector<devserver::RegistrationAnswer::Digest>{
      {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "abc="}};
  server->setRegistrationAnswer(withPolicies);
  const auto agentDirectory =
      root / std::string(zv::Constants::Directory::defaultAgentDirectoryPath);
  // Held outside the lambdas so that the mount outlasts the fault step: mending deletes the filler
  // from this same file system, and the configuration is then saved there.
  std::unique_ptr<testing_support::ScratchTmpfs> full;
  const struct Case {
    const char* what;
    std::function<void()> fault;
    std::function<void()> mend;
    const char* failure;
  } cases[] = {
      {"the configuration's file system is full",
       [&] {
         auto mounted = testing_support::ScratchTmpfs::mountAt(agentDirectory, "16k");
         ASSERT_TRUE(mounted) << mounted.error();
         full = std::move(*mounted);
         const int filler =
             ::open((agentDirectory / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         const std::string block(4096, 'x');
         // The loop body is empty because the condition does the writing. A 16k file system takes
         // at most four of these blocks, and the loop ends when a write stores nothing more.
         while (::write(filler, block.data(), block.size()) > 0) {
         }
         ::close(filler);
       },
       [&] { std::filesystem::remove(agentDirectory / "filler"); },
       "Agent registration failed: The agent configuration could not be saved: No space left on "
       "device"},
      {"the server's client item store cannot be opened", [&] { clientItems->storeOpens = false; },
       [&] { clientItems->storeOpens = true; },
       "Agent registration failed: The client item database of the server could not be "
       "opened."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts the back-off again, so a failure gives 120. Without it the second case would begin at
    // the 86400 the first one ended with, and a failure would show no change.
    manager->registerAgent();
    runQueued();
    c.fault();
    // Cleared after the fault is in place and before the attempt, so that lines from the case
    // before can't satisfy or break the checks.
    log->clear();
    const auto processed = clientItems->processed.size();
    tick();
    EXPECT_TRUE(log->contains(c.failure));
    EXPECT_FALSE(log->contains("considered registered"));
    EXPECT_EQ(timer->interval, 120);
    EXPECT_EQ(clientItems->processed.size(), processed);

    c.mend();
    // No new registration request is made: the attempt the timer brings after a failure is enough
    // to register.
    tick();
    EXPECT_TRUE(log->contains("Agent has 1 applicable policies and is considered registered."));
    EXPECT_EQ(timer->interval, 86400);
    EXPECT_EQ(clientItems->processed.size(), processed + 1);
    EXPECT_EQ(savedConfiguration().platformId, zv::Uuid::parse(server->instanceId()));
  }
}

// The store may apply a synchronisation's newer answer while the registration waits for it: the
// reply's policies carry the time the reply came, from before that wait, and a reply the store
// found overtaken is counted as nothing, while the agent is registered all the same.
TEST_F(RegistrationManagerTest, TheReplysPoliciesCarryWhenItCameAndMayBeOvertaken) {
  clientItems->overtaken = true;
  const auto before = std::chrono::steady_clock::now();
  tick();
  ASSERT_EQ(clientItems->answeredAt.size(), 1u);
  EXPECT_GE(clientItems->answeredAt.front(), before);
  // The reply's time must lie between the start of the test and the moment the store was reached.
  // A time taken when the policies are handed over would come after storeReached and fail here.
  EXPECT_LE(clientItems->answeredAt.front(), clientItems->storeReached);
  EXPECT_FALSE(log->contains("On registration,"));
  EXPECT_FALSE(log->contains("Registration failed"));
  EXPECT_EQ(timer->interval, 86400);
  EXPECT_TRUE(savedConfiguration().platformId);
}
