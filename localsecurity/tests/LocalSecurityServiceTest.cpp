// The daemon's service object on its real socket, over a test root: the inventory's signed
// event, the one queue shared by every connection, the version at once, the server certificate
// and the replies of the work the daemon does not do yet.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "base/config/names/AppInfo.h"
#include "base/config/names/DataLoadingType.h"
#include "base/config/names/MachServiceName.h"
#include "base/config/xpc/RemoteXPCService.h"
#include "base/config/xpc/XPCService.h"
#include "base/security/AccountSecurityIdentifiers.h"
#include "base/security/SecurityUtilities.h"
#include "base/server/signing/tests/SigningTestMaterial.h"
#include "localsecurity/tests/LocalSecurityFixture.h"
#include "localsecurity/xpc/LocalSecurityXPCInterface.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/keychain/KeychainServices.h"
#include "testing/support/Eventually.h"
#include "testing/support/Locations.h"

using namespace zv;
using namespace zv::localsecurity;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using Service = RemoteXPCService<LocalSecurityXPCProtocol>;
using ErrorAnswer = std::optional<platform::XpcError>;

// A file that cannot be opened reads as an empty string, so a missing golden or event shows up as
// a failed comparison and not as an error here.
std::string readText(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The process's key store, counting how often the search list is asked for.
class CountingKeychainServices : public platform::KeychainServices {
 public:
  // Wraps the store it is given and forwards every call to it; only searchList() adds something of
  // its own, so the service under test meets the same keychains as without the wrapper.
  explicit CountingKeychainServices(std::shared_ptr<platform::KeychainServices> real)
      : real_(std::move(real)) {}
  int searches() const { return searches_; }

  std::expected<std::shared_ptr<platform::Keychain>, platform::KeychainError> open(
      const fs::path& folder) override {
    return real_->open(folder);
  }
  std::expected<std::shared_ptr<platform::Keychain>, platform::KeychainError> loginKeychain(
      const fs::path& home) override {
    return real_->loginKeychain(home);
  }
  std::expected<void, platform::KeychainError> setPreferenceDomain(
      platform::PreferenceDomain domain) override {
    return real_->setPreferenceDomain(domain);
  }
  platform::PreferenceDomain preferenceDomain() const override { return real_->preferenceDomain(); }
  std::expected<std::shared_ptr<platform::Keychain>, platform::KeychainError> defaultKeychain(
      platform::PreferenceDomain domain) override {
    return real_->defaultKeychain(domain);
  }
  std::expected<std::vector<std::shared_ptr<platform::Keychain>>, platform::KeychainError>
  searchList() override {
    // Counted before forwarding, so a search that fails counts too. The counter is atomic because
    // the test may read it on another thread than the one that searches.
    ++searches_;
    return real_->searchList();
  }

 private:
  std::shared_ptr<platform::KeychainServices> real_;
  std::atomic<int> searches_{0};
};

class LocalSecurityServiceTest : public localsecurity_test::LocalSecurityTest {
 protected:
  // The check comes before anything is built. GoogleTest still calls TearDown() after a skip,
  // which is why that method must cope with a service_ that was never made.
  void SetUp() override {
    if (auto why = testing_support::whyCallerCheckCannotRun()) GTEST_SKIP() << *why;
    LocalSecurityTest::SetUp();
    // The test program is its own client: it connects to the service it hosts, so the path behind
    // /proc/self/exe is what the caller check has to find in this file. It is written before the
    // service starts.
    writeRootOwned(platform::CodeRequirement::kTrustedProgramsFile,
                   fs::read_symlink("/proc/self/exe").string() + "\n");
    // The interface gets the fixture's own queue, which lets block() put an item in front of the
    // work that requests add later.
    interface_ = std::make_shared<LocalSecurityXPCInterface>(services(), queue_);
    service_ = std::make_unique<XPCService>(
        MachServiceName::localSecurity(),
        std::static_pointer_cast<LocalSecurityXPCProtocol>(interface_), defaultRequirement());
    ASSERT_TRUE(service_->start());
  }
  void TearDown() override {
    // Must come first: a test that ended early may have left the item of block() waiting, and that
    // item uses this fixture's mutex and condition. Without a block() before it, the call does no
    // harm.
    release();
    if (service_) service_->stop();
    interface_.reset();
    LocalSecurityTest::TearDown();
  }

  // Holds the queue until release(): the work item in front of every later one.
  void block() {
    // Adding the item is not enough, as it may not have started yet. The item reports through
    // blocking_ that it is running, and block() returns only then, so whatever is added afterwards
    // has to wait behind it.
    queue_->add([this] {
      std::unique_lock lock(mutex_);
      blocking_ = true;
      changed_.notify_all();
      // Waiting gives mutex_ back, so block() and release() can take it while the item holds the
      // queue. If released_ is already true, the item ends at once.
      changed_.wait(lock, [this] { return released_; });
    });
    // If the item ran before this lock was taken, blocking_ is already true and the wait returns
    // without needing the notification.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return blocking_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    // Never set back to false: after one release() a later block() in the same test would no
    // longer hold the queue.
    released_ = true;
    changed_.notify_all();
  }

  // Waits for the reply. Besides giving the version, it serves inventory() as a marker that
  // earlier calls on the same connection have arrived.
  static XPCResult<std::string> version(const Service& service) {
    return service
        .withValueCompletion<std::string>([](auto& proxy, auto completion) {
          proxy.call(&LocalSecurityXPCProtocol::reportVersion, completion);
        })
        .get();
  }
  // The inventory call has no reply, so a version call on the same connection follows it.
  // Returning means the request was taken, not that its event is written; use waitForEvents() for
  // that. The default argument opens a new connection for each call.
  void inventory(const Service& service = Service::connect(MachServiceName::localSecurity()),
                 const Uuid& policy = uuidLiteral(kPolicyId)) {
    ASSERT_TRUE(service
                    .withService([&policy](auto& proxy) -> XPCResult<void> {
                      proxy.call(&LocalSecurityXPCProtocol::localUserGroupInventory, policy);
                      return {};
                    })
                    .get());
    // Calls on one connection are taken in order.
    ASSERT_TRUE(version(service));
  }
  // Succeeds on count or more events, so a test that needs an exact number must check the size
  // itself afterwards.
  bool waitForEvents(std::size_t count) {
    return testing_support::eventually([&] { return spooledEvents().size() >= count; }, 30s);
  }

  std::shared_ptr<AsyncTaskQueue> queue_ = std::make_shared<AsyncTaskQueue>();
  std::shared_ptr<LocalSecurityXPCInterface> interface_;
  std::unique_ptr<XPCService> service_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are read and written only under mutex_, and go from false to true once per test.
  bool blocking_ = false;
  bool released_ = false;
};

}  // namespace

TEST_F(LocalSecurityServiceTest, AnInventoryIsOneSignedEventInTheSpool) {
  inventory();
  ASSERT_TRUE(waitForEvents(1));
  const auto first = spooledEvents();
  ASSERT_EQ(first.size(), 1u);
  const auto text = readText(first.front());
  EXPECT_TRUE(signing_test::xmlsec1Verifies(certificate(), text));
  const fs::path golden =
      testing_support::sourceDirectory() / "localsecurity/tests/golden/inventory-event.xml";
  const auto body = events_test::canonicalBody(text);
  // Any value of the variable, even an empty one, rewrites the golden. The temporary stream is
  // closed at the end of this statement, so the comparison below reads the new text and passes.
  if (std::getenv("ZV_UPDATE_GOLDEN")) std::ofstream(golden) << body;
  EXPECT_EQ(body, readText(golden));
  // Addressed to inventories, for the caller's policy, from this agent and platform.
  for (const auto& value : {DataLoadingType::defaultType().uuidString(), std::string(kPolicyId),
                            std::string(kPlatformId)})
    EXPECT_NE(text.find(value), std::string::npos) << value;

  // A second run is another event; with no accounts it still tells of the computer.
  testing_support::writeFile(accounts() / "etc/passwd", "");
  // With both account files empty, the second event can differ from the first in its content and
  // not just in its identifier.
  testing_support::writeFile(accounts() / "etc/group", "");
  inventory();
  ASSERT_TRUE(waitForEvents(2));
  const auto both = spooledEvents();
  ASSERT_EQ(both.size(), 2u);
  // The order of the listing is not relied on: if the first event was A and the listing is now B,
  // A, then both[0] differs from A and B is taken.
  const auto second = both[0] == first[0] ? both[1] : both[0];
  const auto emptyBody = events_test::canonicalBody(readText(second));
  EXPECT_EQ(emptyBody.find("resourceItem ref=\"2\""), std::string::npos) << emptyBody;
  EXPECT_NE(emptyBody.find("S-1-5-21-3016947428-1268300298-597470489"), std::string::npos)
      << "the machine's domain details";
}

TEST_F(LocalSecurityServiceTest, OneQueueForEveryConnectionAndTheVersionAtOnce) {
  testing_support::LogCapture log;
  // Held before any request is sent, so both inventories are bound to wait.
  block();
  const auto first = Service::connect(MachServiceName::localSecurity());
  const auto second = Service::connect(MachServiceName::localSecurity());
  // The queue is held; the version still comes.
  const auto answered = version(first);
  ASSERT_TRUE(answered) << answered.error().description;
  EXPECT_EQ(*answered, AppInfo().version());
  EXPECT_TRUE(log->contains("zvlocalsecurityd version = " + AppInfo().version()));

  // Work of two connections runs in the order it came, once the queue is free: the events are
  // sent in the order of their policies.
  const auto firstPolicy = uuidLiteral("00000000-0000-4000-8000-000000000001");
  const auto secondPolicy = uuidLiteral("00000000-0000-4000-8000-000000000002");
  inventory(first, firstPolicy);
  inventory(second, secondPolicy);
  // Means something only because inventory() returned after each request was taken: the spool is
  // empty since the queue is held, not since the requests are still on their way.
  EXPECT_TRUE(spooledEvents().empty());
  release();
  ASSERT_TRUE(waitForEvents(2));
  std::vector<std::string> policies;
  for (const auto& line : log->lines()) {
    if (!line.message.starts_with("Sending XML event ")) continue;
    // The prefix "Sending XML event " is 18 characters long and a UUID in text form 36, so this
    // cuts out the event's identifier, which also names its file in the ready folder. Changing the
    // log line means changing these numbers.
    const auto id = line.message.substr(18, 36);
    const auto text = readText(readyFolder() / (id + ".evt.xml"));
    // An event without the first policy counts as the second's. The comparison with the whole list
    // below also fails on a missing or an additional line.
    policies.push_back(text.find(firstPolicy.uuidString()) != std::string::npos ? "first"
                                                                                : "second");
  }
  EXPECT_EQ(policies, (std::vector<std::string>{"first", "second"}));
}

TEST_F(LocalSecurityServiceTest, AccountWorkNeedsTheServerCertificate) {
  const auto keychains =
      std::make_shared<CountingKeychainServices>(platform::KeychainServices::shared());
  // The wrapper was built around the store shared until now, so it has to be created before this
  // call replaces that store.
  platform::KeychainServices::setShared(keychains);
  const auto service = Service::connect(MachServiceName::localSecurity());
  // Folds two layers into one value: a call that fails is reported as a test failure, and a reply
  // of "no error" becomes an empty XpcError. An empty domain therefore stands for success in the
  // checks below.
  const auto errorOf = [&](auto call) {
    auto answer = service.withValueCompletion<ErrorAnswer>(call).get();
    EXPECT_TRUE(answer) << answer.error().description;
    return answer && *answer ? **answer : platform::XpcError{};
  };
  const auto policy = uuidLiteral(kPolicyId);
  // Sends the four requests one after the other, each waiting for its reply. The results keep this
  // order: 0 is provisionSecurity, 1 randomizePassword, 2 provisionLocalUser and 3
  // provisionLocalGroup.
  const auto allFour = [&] {
    return std::vector<platform::XpcError>{
        errorOf([&](auto& proxy, auto completion) {
          proxy.call(&LocalSecurityXPCProtocol::provisionSecurity, policy,
                     std::vector<std::string>{"<user/>"}, std::vector<std::string>{}, completion);
        }),
        errorOf([&](auto& proxy, auto completion) {
          // Names an account but gives no password length, which the last round depends on.
          proxy.call(&LocalSecurityXPCProtocol::randomizePassword, policy,
                     std::map<std::string, std::string>{{"AccountName", "ada"}}, completion);
        }),
        errorOf([&](auto& proxy, auto completion) {
          proxy.call(&LocalSecurityXPCProtocol::provisionLocalUser, policy, "<user/>", completion);
        }),
        errorOf([&](auto& proxy, auto completion) {
          proxy.call(&LocalSecurityXPCProtocol::provisionLocalGroup, policy, "<group/>",
                     completion);
        })};
  };

  testing_support::LogCapture log;
  for (const auto& error : allFour()) {
    EXPECT_EQ(error.domain, "LocalSecurityXPCInterface.Error");
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.description, "The server certificate could not be retrieved.");
  }
  EXPECT_EQ(keychains->searches(), 0) << "without a thumbprint the keychain is not searched";
  EXPECT_EQ(log->count("Unable to retrieve server certificate: missing thumbprint"), 4u);
  // Three of the four requests log this same text, although only one of them is
  // provisionLocalUser.
  EXPECT_EQ(log->count("Error in provisionLocalUser: Could not retrieve server certificate"), 3u);

  // A thumbprint of no certificate there; then the certificate.
  configuration_->updateCurrentServerCertificateThumbprint(std::string(40, 'A'));
  EXPECT_EQ(allFour().front().description, "The server certificate could not be retrieved.");
  EXPECT_TRUE(log->contains("Unable to retrieve server certificate from keychain: "));
  const auto server = SecurityUtilities::certificateFromPemFile(certificate());
  ASSERT_TRUE(server);
  ASSERT_TRUE(
      SecurityUtilities::addCertificate(server->data(), platform::PreferenceDomain::System));
  // The running service takes up the new thumbprint without a restart. The certificate is added
  // first, so the lookup can find it as soon as the thumbprint names it.
  configuration_->updateCurrentServerCertificateThumbprint(server->sha1Fingerprint());
  // With it, provisioning runs (a text that is no contract is logged and skipped, and the
  // request answers no error) and the randomization reads its parameters: a request without a
  // password length is refused before any account is looked at.
  const auto answers = allFour();
  for (const auto index : {0, 2, 3}) {
    EXPECT_EQ(answers[index].domain, "") << answers[index].description;
  }
  // One for each contract sent in this round: the user in provisionSecurity, the single user and
  // the single group. The log covers the whole test, but the earlier rounds ended at the
  // certificate and add nothing.
  EXPECT_EQ(log->count("Could not make contract from XML string: "), 3u);
  EXPECT_EQ(answers[1].domain, "RandomizePasswordParameters.Error");
  EXPECT_NE(answers[1].description.find("Value must be greater than zero."), std::string::npos)
      << answers[1].description;
  EXPECT_FALSE(log->contains("Randomizing password for account"));
  EXPECT_GT(keychains->searches(), 0);
  // Takes the counting store out of its shared place, so later tests do not go through it.
  platform::KeychainServices::setShared(nullptr);

  // No credential named: no service account may be used.
  const auto provisioned = service
                               .withValueCompletion<bool>([](auto& proxy, auto completion) {
                                 proxy.call(&LocalSecurityXPCProtocol::provisionServiceAccount,
                                            Uuid::zero(), completion);
                               })
                               .get();
  // The first check is that a reply came at all, the second that its value is false.
  ASSERT_TRUE(provisioned);
  EXPECT_FALSE(*provisioned);
  // The reply goes first, then the line.
  EXPECT_TRUE(testing_support::eventually([&] {
    return log->contains("Local Security Agent is not configured for Secure Token support.");
  }));
}
