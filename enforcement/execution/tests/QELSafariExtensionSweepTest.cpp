/*
 * Tests drive the Safari extension sweep with a hand-moved clock and check which extensions a fake
 * user application is asked to disable. The base fixture loads policies, writes extension bundles
 * to disk and scripts the console user, the process lister and the installed list; a derived
 * fixture puts the same parts behind an execution controller. A test triggers a sweep and advances
 * the clock, which runs the due work on the test's own thread. Replies arrive on other threads, so
 * their effects are waited for in real time before the clock moves again. Results are read from
 * the recorded calls and from counts of log lines.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "enforcement/execution/QELEventController.h"
#include "enforcement/execution/QELExecutionController.h"
#include "enforcement/execution/QELSafariExtensionSweep.h"
#include "enforcement/execution/jit/QELJITClock.h"
#include "enforcement/execution/notification/QELNotificationQueue.h"
#include "enforcement/execution/tests/RecordingEventProvider.h"
#include "enforcement/policy/actions/DenyExecuteContract.h"
#include "enforcement/policy/config/tests/PolicySetFixture.h"
#include "enforcement/policy/evaluation/QELPolicyEvaluationResult.h"
#include "enforcement/policy/records/QELEventProvider.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "platform/process/scripted/ScriptedProcessLister.h"
#include "platform/system/scripted/ScriptedConsoleUser.h"
#include "testing/fakeuserapp/NotifierEndpoint.h"
#include "testing/fakeuserapp/RecordingNotifier.h"

namespace {

namespace fs = std::filesystem;
using qel::QELSafariExtensionSweep;
using namespace std::chrono_literals;

// Time that moves only when the test says; due work runs on the test's thread, while replies
// on other threads may add more.
class FakeScheduler final : public qel::QELJITClock {
 public:
  std::int64_t now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  // Work is filed under its absolute due time and never run from here. Even a delay of zero waits
  // for the next advance, which is why tests call advance(0).
  void runAfter(std::chrono::seconds delay, std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    pending_.emplace(now_ + delay.count(), std::move(work));
  }
  // Runs due work in order of due time and sets the clock to each item's own time before calling
  // it. Work queued by a callback is therefore timed from that moment and still runs in this call
  // if it falls due: with an item at 4 that queues another 2 s later, advancing from 0 to 10 runs
  // them at 4 and 6.
  void advance(std::int64_t seconds) {
    std::unique_lock lock(mutex_);
    const auto until = now_ + seconds;
    while (!pending_.empty() && pending_.begin()->first <= until) {
      auto node = pending_.extract(pending_.begin());
      now_ = node.key();
      // The callback may call now() or runAfter(), which take the same non-recursive mutex, so
      // holding it here would deadlock. The loop looks at the queue afresh after relocking, since
      // it may have changed meanwhile.
      lock.unlock();
      node.mapped()();
      lock.lock();
    }
    // The clock reaches the full target even if nothing was due or the last item came earlier.
    now_ = until;
  }
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::int64_t now_ = 0;
  // A multimap, because several items can share a due time; those keep the order in which they
  // were added.
  std::multimap<std::int64_t, std::function<void()>> pending_;
};

// Polls in real time, independent of FakeScheduler, for the effects of replies on other threads.
// It gives up after 1000 sleeps of 5 ms, at least five seconds, with one last check after the
// final sleep.
template <typename Condition>
bool eventually(Condition condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Keys and values are inserted unescaped, so they must not contain XML special characters such as
// & or <.
std::string infoPlist(const std::map<std::string, std::string>& values) {
  std::string body;
  for (const auto& [key, value] : values)
    body += fmt::format("<key>{}</key><string>{}</string>", key, value);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + body +
         "</dict></plist>";
}

// A bundle with its Info.plist and a small executable; the path of the executable.
fs::path makeBundle(const fs::path& bundle, const std::string& executable,
                    const std::string& identifier, const std::string& displayName) {
  std::map<std::string, std::string> values{{"CFBundleIdentifier", identifier},
                                            {"CFBundleExecutable", executable}};
  // An empty display name leaves the key out altogether instead of writing an empty string; the
  // Nameless case depends on that.
  if (!displayName.empty()) values["CFBundleDisplayName"] = displayName;
  testing_support::writeFile(bundle / "Contents/Info.plist", infoPlist(values));
  // The file takes the same name as CFBundleExecutable, so the manifest and the disk agree on
  // which file is the bundle's executable.
  const auto file = bundle / "Contents/MacOS" / executable;
  testing_support::writeFile(file, "#!/bin/sh\n");
  return file;
}

// A System Settings extension outside every test root: the catalogue naming it is read once per
// process, from the root of that moment.
struct SystemSettingsExtension : ::testing::Environment {
  void SetUp() override {
    // The bundle lives in a folder of its own because the root below ends with this method, while
    // later tests still launch the executable.
    folder = std::make_unique<testing_support::TempDir>();
    executable = makeBundle(folder->path() / "Network.appex", "Network",
                            "com.apple.Network-Settings.extension", "Network");
    testing_support::TestRoot root;
    testing_support::writeFile(
        root / "/Library/Application Support/Velmora/Agent/SystemSettingsFilePathsAndTargets.plist",
        "<plist version=\"1.0\"><dict><key>network</key><dict><key>FilePath</key><string>" +
            (folder->path() / "Network.appex").string() +
            "</string><key>Target</key><string>network</string></dict></dict></plist>");
    // Besides checking the entry, this call makes the one read happen while the root above is in
    // place. A first read from within a test would find that test's root instead.
    ASSERT_EQ(qel::QELFileInfo::systemSettingsAppexesCatalog().size(), 1u);
  }
  void TearDown() override { folder.reset(); }
  std::unique_ptr<testing_support::TempDir> folder;
  fs::path executable;
};
// GoogleTest owns the environment and deletes it, so this pointer must not be deleted.
// Registration happens during static initialisation, before the tests start.
SystemSettingsExtension* systemSettings = static_cast<SystemSettingsExtension*>(
    ::testing::AddGlobalTestEnvironment(new SystemSettingsExtension));

using execution_testing::RecordingProvider;

// The deny action for the controller tests. It applies in every case and only sets the kernel
// response, so a launch that matches a DENY policy ends as a denial without further effects.
struct DenyApplier final : qel::IActionApplier {
  bool canApply() const override { return true; }
  bool hasAfterApproval() const override { return false; }
  void applyActionToProcess(const qel::XmlBasedContract&,
                            const qel::ApplicationControlPolicyContract&, qel::QELProcInfo&,
                            qel::QELPolicyEvaluationResult& result) const override {
    result.setResponseToKernel(qel::QELPolicyEvaluationResult::kDeny);
  }
  void afterApproval(const qel::XmlBasedContract&, const qel::ApplicationControlPolicyContract&,
                     qel::QELPolicyEvaluationResult&) const override {}
};

class QELSafariExtensionSweepTest : public PolicySetFixture {
 protected:
  // Start of a recorded disable call. The display names follow it, joined by commas without
  // spaces, as in "Blocker Display,Justified Display".
  static constexpr const char* kDisable = "disableSafariExtensionsNamed:withReply: ";

  void TearDown() override {
    // Many checks compare only counts of log lines, so a failure prints the lines that were really
    // logged.
    if (HasFailure())
      for (const auto& line : log->lines()) std::cerr << line.message << "\n";
  }

  void SetUp() override {
    using contract_tests::idList;
    // The executable's name ties a policy to its filter: byName("P1", "Blocker", "DENY") refers to
    // filter F_Blocker, which spec("Blocker") creates. A policy here without a matching spec would
    // refer to a filter that is not in the set.
    const auto byName = [](std::string id, std::string executable, std::string action) {
      return policy(id, executable, 1,
                    idList("PositiveFileFilterIds", {"F_" + executable}) +
                        idList("ApplicationActionIds", {action}));
    };
    const auto spec = [](std::string executable) {
      return item("FileSpecificationFilterContract", "F_" + executable,
                  "<FileSpec>" + executable + "</FileSpec>");
    };
    // Three outcomes for the sweep to tell apart. DENY and message type 3 count as denials, so
    // Blocker and Justified are to be disabled; message type 1 does not, so Warned is kept.
    database().add({
        item("DenyExecuteContract", "DENY"),
        item("DisplayAdvancedMessageContract", "NOCONTINUE", "<MessageType>3</MessageType>"),
        item("DisplayAdvancedMessageContract", "WARN", "<MessageType>1</MessageType>"),
        spec("Blocker"),
        spec("Justified"),
        spec("Warned"),
        byName("P1", "Blocker", "DENY"),
        byName("P2", "Justified", "NOCONTINUE"),
        byName("P3", "Warned", "WARN"),
    });
    ASSERT_TRUE(reload({"P1", "P2", "P3"}));

    extensions = root / "/Users/alice/Library/Containers/Host.app/Contents/PlugIns";
    // Helper matches none of the policies above, which makes it the installed extension that the
    // sweep has to leave alone.
    for (const auto& [name, display] :
         std::vector<std::pair<std::string, std::string>>{{"Blocker", "Blocker Display"},
                                                          {"Justified", "Justified Display"},
                                                          {"Warned", "Warned Display"},
                                                          {"Helper", "Helper Display"}})
      makeBundle(extensions / (name + ".appex"), name, "com.example." + name, display);
    // These are bundle folders, not the executables that makeBundle returns.
    installed = {(extensions / "Blocker.appex").string(), (extensions / "Warned.appex").string(),
                 (extensions / "Justified.appex").string(), (extensions / "Helper.appex").string()};
    safari = makeBundle(root / "/Applications/Safari.app", "Safari", "com.apple.Safari", "Safari");

    connectNotifier();
    sweep = QELSafariExtensionSweep::create(current, queue, dependencies());
  }

  // The clock, console user and lister are shared, so one advance() drives the fixture's sweep and
  // a controller's sweep alike. The callback captures the fixture, which must therefore outlive
  // whatever receives these dependencies. It notes the uid of each request, from which tests see
  // how often and for whom the list was read.
  QELSafariExtensionSweep::Dependencies dependencies() {
    return {scheduler, consoleUser, lister, [this](std::uint32_t uid) {
              std::lock_guard lock(mutex);
              askedUids.push_back(uid);
              return installed;
            }};
  }

  // The queue reaches the fake user application as the control service connects it.
  void connectNotifier() {
    auto connection = qel::QELXPCConnection::initClient(endpoint.endpoint());
    ASSERT_TRUE(connection);
    connection->setRemoteInterface(qel::QELXPCNotifierInterface::notifierInterface());
    connection->resume();
    queue->setNotifierConnection(connection);
  }

  // The calls the application got, once a marker sent after them has arrived.
  std::vector<std::string> callsSoFar() {
    // The marker lets a test assert that nothing was sent without sleeping for a fixed time: once
    // it has arrived, calls sent before it have arrived too. This relies on the connection
    // delivering calls in order.
    static const std::string marker = "showNotificationForMovingMultipleApps";
    // The notifier keeps earlier markers, so the wait is for the total sent so far: a test's
    // second use of this method waits for two. They are removed from the result, but the disable
    // calls accumulate over the test.
    ++markers;
    queue->showNotificationForMovingMultipleApps();
    std::vector<std::string> calls;
    EXPECT_TRUE(eventually([&] {
      calls = notifier->calls();
      return std::count(calls.begin(), calls.end(), marker) == markers;
    }));
    std::erase(calls, marker);
    return calls;
  }
  // Sends no marker, so it can be polled inside eventually(). It counts what has arrived by now
  // and proves nothing about calls still on their way.
  std::size_t disablings() {
    const auto calls = notifier->calls();
    return std::count_if(calls.begin(), calls.end(),
                         [](const std::string& call) { return call.starts_with(kDisable); });
  }

  // Describes a launch without starting a process: the record has the synthetic process id and
  // parent 1. The result can be null, so callers check it before use.
  std::shared_ptr<qel::QELProcInfo> launchRecord(const fs::path& file) {
    return qel::QELProcInfo::initWithProcessId(qel::kSyntheticProcessId, 1, file.string());
  }
  std::optional<std::string> nameOf(const fs::path& file) {
    const auto record = launchRecord(file);
    // A missing record gets a text of its own; returned as nullopt it would pass for an extension
    // that rightly has no name.
    if (!record) return "(no record)";
    return sweep->resolvedSafariExtensionDisplayName(*record);
  }

  std::shared_ptr<FakeScheduler> scheduler = std::make_shared<FakeScheduler>();
  // The sweep is expected to ask for the installed extensions of this uid, 4242.
  std::shared_ptr<platform::ScriptedConsoleUser> consoleUser =
      std::make_shared<platform::ScriptedConsoleUser>(platform::ConsoleUser{"zz-alice", 4242, 0});
  std::shared_ptr<platform::ScriptedProcessLister> lister =
      std::make_shared<platform::ScriptedProcessLister>();
  std::shared_ptr<testing_support::RecordingNotifier> notifier =
      std::make_shared<testing_support::RecordingNotifier>();
  // Built from the notifier, so it must stay declared after it.
  testing_support::NotifierEndpoint endpoint{notifier};
  std::shared_ptr<qel::QELNotificationQueue> queue = std::make_shared<qel::QELNotificationQueue>();
  std::shared_ptr<QELSafariExtensionSweep> sweep;

  fs::path extensions;
  fs::path safari;
  // Copied at each request, so a test can replace the list before it triggers a sweep.
  std::vector<std::string> installed;
  std::mutex mutex;
  std::vector<std::uint32_t> askedUids;
  long markers = 0;
};

TEST_F(QELSafariExtensionSweepTest, SafariLaunchesWithinASecondMakeOneSweepRetriedUpToFourTimes) {
  // The application now answers each request by asking for another try, so only the limit of four
  // attempts ends the sweep.
  notifier->retrySafariDisabling = true;
  const auto launch = launchRecord(safari);
  ASSERT_TRUE(launch);
  sweep->maybeTriggerSafariSweepForLaunch(*launch);
  scheduler->advance(1);
  sweep->maybeTriggerSafariSweepForLaunch(*launch);
  EXPECT_EQ(log->count("Detected Safari launch"), 2u);
  // The launch at second 1 is logged but joins the sweep begun at second 0: the generation stays 1
  // and the first attempt stays due at second 4.
  EXPECT_EQ(sweep->generation(), 1u);
  EXPECT_TRUE(sweep->inFlight());
  // Launches of anything else trigger nothing.
  sweep->maybeTriggerSafariSweepForLaunch(*launchRecord(extensions / "Helper.appex"));
  EXPECT_EQ(log->count("Detected Safari launch"), 2u);

  scheduler->advance(2);
  // The clock stands at 3, one second before the first attempt. Had the second launch started a
  // sweep of its own, the counts further down would be too high.
  EXPECT_TRUE(callsSoFar().empty());
  const std::string denied = std::string(kDisable) + "Blocker Display,Justified Display";
  for (int attempt = 1; attempt <= 4; ++attempt) {
    // The first attempt 4 s after the first launch, each retry 2 s after the reply before it.
    scheduler->advance(attempt == 1 ? 1 : 2);
    ASSERT_TRUE(eventually([&] { return disablings() == std::size_t(attempt); }))
        << "attempt " << attempt;
    if (attempt < 4) {
      const auto line = fmt::format("retrying (attempt {} of 4)", attempt + 1);
      // The reply queues the retry from another thread, so the clock may move only after this line
      // has appeared. Moved too early, it would reach second 6 before the retry was queued, and
      // the retry would then be due at 8 and missed by this round. The attempts fall at 4, 6, 8
      // and 10.
      ASSERT_TRUE(eventually([&] { return log->count(line) == 1; })) << line;
      EXPECT_TRUE(sweep->inFlight());
    }
  }
  // The fourth reply asks for a retry as well, but the limit is reached, so it clears the flag
  // instead.
  ASSERT_TRUE(eventually([&] { return !sweep->inFlight(); }));
  EXPECT_EQ(log->count("Safari sweep in-flight flag cleared (uncheck pass finished)."), 1u);
  EXPECT_EQ(callsSoFar(), std::vector<std::string>(4, denied));
  // Each attempt reads the installed list and evaluates it again in full, hence four of each line
  // and four requests for the uid.
  EXPECT_EQ(
      log->count("Safari sweep: evaluated 4 installed extension(s); requesting disable of 2."), 4u);
  EXPECT_EQ(log->count("Safari sweep: kept [com.example.Warned] (no applicable deny policy)"), 4u);
  EXPECT_EQ(askedUids, std::vector<std::uint32_t>(4, 4242u));
  // The late timeout of the finished sweep changes nothing.
  scheduler->advance(90);
  // The clock is at 100, past the sweep's timeout. The count is still one, so the timeout did not
  // end the sweep a second time.
  EXPECT_EQ(log->count("in-flight flag cleared"), 1u);
}

TEST_F(QELSafariExtensionSweepTest, TheTimeoutEndsASweepAndALateEndOfItChangesNothing) {
  // The first attempt would come after the timeout.
  sweep->triggerSafariExtensionSweepAfterDelay(120);
  // The clock is at 90. The timeout has ended the first sweep, but its attempt is still queued for
  // 120.
  scheduler->advance(90);
  EXPECT_FALSE(sweep->inFlight());
  EXPECT_EQ(log->count("Safari sweep in-flight flag cleared (timeout)."), 1u);

  sweep->triggerSafariExtensionSweepAfterDelay(40);
  // The second sweep starts at 90 with its attempt due at 130, so the attempt left over from the
  // first one, at 120, falls within it.
  EXPECT_EQ(sweep->generation(), 2u);
  // The first sweep's attempt ends its own generation only (here for want of a console user).
  consoleUser->setConsoleUser({});
  scheduler->advance(30);
  EXPECT_EQ(log->count("Safari sweep (dry run): no console user; skipping."), 1u);
  // At 120 the old attempt ran, found no console user and tried to end generation 1. The flag
  // belongs to generation 2 by now, so it stays set and no further clearing is logged.
  EXPECT_TRUE(sweep->inFlight());
  EXPECT_EQ(log->count("in-flight flag cleared"), 1u);

  consoleUser->setConsoleUser({"zz-alice", 4242, 4242});
  // Brings the clock to 130, where the second sweep's own attempt finds the user again and sends
  // its request.
  scheduler->advance(10);
  ASSERT_TRUE(eventually([&] { return !sweep->inFlight(); }));
  EXPECT_EQ(callsSoFar(),
            std::vector<std::string>{std::string(kDisable) + "Blocker Display,Justified Display"});
}

TEST_F(QELSafariExtensionSweepTest, WithoutAConsoleUserTheSweepEndsAndSendsNothing) {
  // No user at all and root, with uid 0, are treated alike: neither has extensions to ask about.
  for (const auto& user : {platform::ConsoleUser{}, platform::ConsoleUser{"root", 0, 0}}) {
    consoleUser->setConsoleUser(user);
    sweep->triggerSafariExtensionSweepAfterDelay(4);
    scheduler->advance(4);
    // No wait is needed, as the sweep ends inside advance() without a reply from the application.
    EXPECT_FALSE(sweep->inFlight()) << user.name;
  }
  EXPECT_EQ(log->count("Safari sweep in-flight flag cleared (no console user)."), 2u);
  // The console user is checked before the installed list is requested.
  EXPECT_TRUE(askedUids.empty());
  EXPECT_TRUE(callsSoFar().empty());
}

TEST_F(QELSafariExtensionSweepTest, SyntheticLaunchesTakeTheAgentsReservedPids) {
  // The launcher is a real file on the machine and not part of the test root, so the test is
  // skipped where it does not exist.
  if (!fs::exists(QELSafariExtensionSweep::kSyntheticLauncherPath))
    GTEST_SKIP() << "no " << QELSafariExtensionSweep::kSyntheticLauncherPath << " here";
  installed = {(extensions / "Blocker.appex").string()};
  sweep->triggerSafariExtensionSweepAfterDelay(0);
  scheduler->advance(0);
  ASSERT_TRUE(eventually([&] { return !sweep->inFlight(); }));
  EXPECT_EQ(callsSoFar(), std::vector<std::string>{std::string(kDisable) + "Blocker Display"});
  // The launcher stands as the parent under the reserved id, never as a pid a process may have.
  const auto parent = qel::QELProcInfo::getKnownProcessInfoForPid(qel::kSyntheticParentProcessId);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->ppid, 1);
  EXPECT_FALSE(qel::QELProcInfo::getKnownProcessInfoForPid(99998));
}

TEST_F(QELSafariExtensionSweepTest, DisplayNamesComeFromTheManifestAndItsCatalogues) {
  // Each bundle's own display name is its name plus " Bundle", unlike the names in the manifests,
  // so the expected value shows which source answered.
  const auto ext = [&](const std::string& name) {
    return makeBundle(extensions / (name + ".appex"), name, "com.example." + name,
                      name + " Bundle");
  };
  const auto resources = [&](const std::string& name) {
    return extensions / (name + ".appex") / "Contents/Resources";
  };
  const auto manifest = [&](const std::string& name, const std::string& body) {
    testing_support::writeFile(resources(name) / "manifest.json", body);
  };
  const auto catalogue = [&](const std::string& name, const std::string& locale,
                             const std::string& body) {
    testing_support::writeFile(resources(name) / "_locales" / locale / "messages.json", body);
  };

  // The default locale is preferred to "en", and message keys match in any case: extName finds
  // EXTNAME in the German catalogue and gives "Sperre", not "Blocker".
  const auto german = ext("German");
  manifest("German", R"({"name": "__MSG_extName__", "default_locale": "de"})");
  catalogue("German", "de", R"({"other": {"message": "x"}, "EXTNAME": {"message": "Sperre"}})");
  catalogue("German", "en", R"({"extName": {"message": "Blocker"}})");

  // The default locale's catalogue exists but lacks the key, so the search goes on to "en".
  const auto fallback = ext("Fallback");
  manifest("Fallback", R"({"name": "__MSG_appName__", "default_locale": "de"})");
  catalogue("Fallback", "de", R"({"somethingElse": {"message": "Nein"}})");
  catalogue("Fallback", "en", R"({"APPNAME": {"message": "English Name"}})");

  // The message prefix and suffix with no key between them is not a reference, so the text itself
  // is the name.
  const auto bare = ext("Bare");
  manifest("Bare", R"({"name": "__MSG___"})");

  const auto huge = ext("Huge");
  // The padding brings the file to an exact size: prefix, x's and the two closing characters. At
  // 65536 bytes the manifest is read and its name used; at 65537 it is ignored and the bundle's
  // display name answers.
  const std::string prefix = R"({"name": "Manifest Name", "pad": ")";
  manifest("Huge", prefix + std::string(65537 - prefix.size() - 2, 'x') + "\"}");
  ASSERT_EQ(fs::file_size(resources("Huge") / "manifest.json"), 65537u);
  const auto fits = ext("Fits");
  manifest("Fits", prefix + std::string(65536 - prefix.size() - 2, 'x') + "\"}");

  // A locale that climbs out of the bundle reads nothing there; "en" answers instead.
  const auto climber = ext("Climber");
  manifest("Climber", R"({"name": "__MSG_n__", "default_locale": "../../../../Outside"})");
  testing_support::writeFile(extensions / "Outside/messages.json",
                             R"({"n": {"message": "Leaked"}})");
  catalogue("Climber", "en", R"({"n": {"message": "Contained"}})");
  // Proves that the path really leads to the file outside, four levels up from _locales; otherwise
  // the case would pass merely because nothing was there. The "en" catalogue has to be written
  // first, since it creates the _locales folder that the path goes through.
  ASSERT_TRUE(fs::exists(resources("Climber") / "_locales" / "../../../../Outside/messages.json"));

  // Links are never followed, to the manifest or to a catalogue.
  const auto linked = ext("Linked");
  testing_support::writeFile(extensions / "elsewhere.json", R"({"name": "Through A Link"})");
  fs::create_directories(resources("Linked"));
  fs::create_symlink(extensions / "elsewhere.json", resources("Linked") / "manifest.json");
  const auto linkedCatalogue = ext("LinkedCatalogue");
  manifest("LinkedCatalogue", R"({"name": "__MSG_n__"})");
  fs::create_directories(resources("LinkedCatalogue") / "_locales");
  // The folder behind the link has a message for the key "n", so following the link would give
  // "Leaked" instead of the bundle's name.
  fs::create_directory_symlink(extensions / "Outside",
                               resources("LinkedCatalogue") / "_locales" / "en");

  const auto broken = ext("Broken");
  manifest("Broken", "{\"name\": ");
  const auto unknownKey = ext("UnknownKey");
  manifest("UnknownKey", R"({"name": "__MSG_missing__"})");
  catalogue("UnknownKey", "en", R"({"present": {"message": "x"}})");
  const auto emptyMessage = ext("EmptyMessage");
  manifest("EmptyMessage", R"({"name": "__MSG_n__"})");
  catalogue("EmptyMessage", "en", R"({"n": {"message": ""}, "N": {"message": "Second"}})");
  const auto plain = ext("Plain");
  // Without a display name or a manifest there is nothing to resolve a name from, so the result is
  // empty.
  const auto nameless = makeBundle(extensions / "Nameless.appex", "Nameless", "com.example.n", "");
  // An application is no extension, so it gets no name although its Info.plist has one. The same
  // goes for the System Settings extension, which the catalogue names.
  const auto app = makeBundle(root / "/Applications/Tool.app", "Tool", "com.example.tool", "Tool");

  struct Case {
    fs::path file;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {german, "Sperre"},
      {fallback, "English Name"},
      {bare, "__MSG___"},
      {huge, "Huge Bundle"},
      {fits, "Manifest Name"},
      {climber, "Contained"},
      {linked, "Linked Bundle"},
      {linkedCatalogue, "LinkedCatalogue Bundle"},
      {broken, "Broken Bundle"},
      {unknownKey, "UnknownKey Bundle"},
      // Only the first key matching in any case counts.
      {emptyMessage, "EmptyMessage Bundle"},
      {plain, "Plain Bundle"},
      {nameless, std::nullopt},
      {app, std::nullopt},
      {systemSettings->executable, std::nullopt},
  };
  for (const auto& [file, name] : cases) EXPECT_EQ(nameOf(file), name) << file;
  EXPECT_EQ(log->count("Could not parse manifest.json for '"), 1u);
  EXPECT_EQ(log->count("Could not resolve WebExtension name '__MSG_missing__'"), 1u);
  EXPECT_EQ(log->count("names a default_locale that is no locale name"), 1u);
  // Three cases yield no name, yet this is logged once: an app or a System Settings extension is
  // not a failed lookup.
  EXPECT_EQ(log->count("Cannot resolve Safari extension display name for '"), 1u);
}

// An accepted locale becomes a folder name below _locales, so separators and dots must not pass.
// The language takes two or three letters, so "e" and "engl" fail; the parts after "_" or "-" may
// hold digits, as in "es_419", but one character or nine are refused.
TEST(QELSafariExtensionLocaleTest, OnlyLocaleNamesAreAccepted) {
  for (const auto* locale : {"en", "de", "pt_BR", "zh-Hant", "sr-Latn-RS", "ast", "es_419"})
    EXPECT_TRUE(QELSafariExtensionSweep::isAcceptableLocale(locale)) << locale;
  // The trailing newline in "de\n" catches a pattern match that would stop at the end of the line
  // instead of the end of the text.
  for (const auto* locale : {"", "e", "engl", "../x", "de/../../x", "de_", "de_a", ".", "de\n",
                             "de_abcdefghi", "d1", "de x"})
    EXPECT_FALSE(QELSafariExtensionSweep::isAcceptableLocale(locale)) << locale;
}

TEST_F(QELSafariExtensionSweepTest, SingleDenialsAndSuppressionWaitForNoSweep) {
  const auto blocker = launchRecord(extensions / "Blocker.appex/Contents/MacOS/Blocker");
  const auto settings = launchRecord(systemSettings->executable);
  const auto tool =
      launchRecord(makeBundle(root / "/Applications/Tool.app", "Tool", "com.example.tool", "Tool"));
  ASSERT_TRUE(blocker && settings && tool);

  EXPECT_FALSE(sweep->shouldSuppressMessageForSafariExtensionProcess(*blocker));
  // With no sweep in flight the denial goes out at once, for the Safari extension only. The System
  // Settings extension and the application cause neither a call nor a log line.
  sweep->maybeDenySafariExtension(*blocker);
  sweep->maybeDenySafariExtension(*settings);
  sweep->maybeDenySafariExtension(*tool);
  EXPECT_EQ(callsSoFar(), std::vector<std::string>{std::string(kDisable) + "Blocker Display"});
  EXPECT_EQ(log->count("Denied .appex '"), 1u);

  sweep->triggerSafariExtensionSweepAfterDelay(4);
  // The sweep counts as in flight from its trigger, before the clock moves, so this denial sends
  // nothing and its message is suppressed. The call count stays at the one from before.
  sweep->maybeDenySafariExtension(*blocker);
  EXPECT_TRUE(sweep->shouldSuppressMessageForSafariExtensionProcess(*blocker));
  EXPECT_FALSE(sweep->shouldSuppressMessageForSafariExtensionProcess(*settings));
  EXPECT_FALSE(sweep->shouldSuppressMessageForSafariExtensionProcess(*tool));
  EXPECT_EQ(callsSoFar().size(), 1u);
}

class QELSafariSweepControllerTest : public QELSafariExtensionSweepTest {
 protected:
  void SetUp() override {
    // The base comes first, since it prepares the root and the parts that dependencies() hands
    // out.
    QELSafariExtensionSweepTest::SetUp();
    qel::ServiceContainer::registerServiceType<qel::DenyExecuteContract, qel::IActionApplier>(
        std::make_shared<const DenyApplier>(), qel::IActionApplier::kServiceTypeKey);
    events = qel::QELEventController::create(root / "/events/QEEvents11.db");
    ASSERT_NE(events, nullptr);
  }
  // The controller makes a sweep of its own from these dependencies, separate from the fixture's
  // sweep member, so tests reach it through controller->safariSweep(). The configuration and the
  // event controller are passed as plain pointers and must outlive the controller.
  std::shared_ptr<qel::QELExecutionController> makeController() {
    qel::QELExecutionController::Options options;
    options.config = &current;
    options.eventController = events.get();
    options.safariSweep = dependencies();
    auto controller =
        std::make_shared<qel::QELExecutionController>(provider, queue, nullptr, std::move(options));
    qel::ServiceContainer::registerService<qel::IExecutionControllerService>(controller);
    return controller;
  }
  void TearDown() override {
    // The container would otherwise keep the controller, with its pointers into this fixture,
    // after the test has ended.
    qel::ServiceContainer::registerService<qel::IExecutionControllerService>(nullptr);
    QELSafariExtensionSweepTest::TearDown();
  }
  qel::DecisionMessage launchOf(const fs::path& file) {
    qel::DecisionMessage message{};
    message.type = qel::DecisionMessage::kTypeEvaluate;
    // The ids are those of the test process and its parent, which really run; the path alone says
    // what is supposed to be launched.
    message.pid = ::getpid();
    message.ppid = ::getppid();
    // The same uid as the scripted console user.
    message.euid = 4242;
    message.egid = 20;
    qel::populateBufferFromString(file.string(), message.path, sizeof message.path);
    return message;
  }

  std::shared_ptr<RecordingProvider> provider = std::make_shared<RecordingProvider>();
  std::unique_ptr<qel::QELEventController> events;
};

TEST_F(QELSafariSweepControllerTest, StartingWhileSafariRunsSweepsOnce) {
  lister->setRunning("Safari", true);
  const auto controller = makeController();
  // The check for a running Safari is queued with no delay when the controller is made, so it runs
  // only on this advance.
  scheduler->advance(0);
  EXPECT_EQ(lister->asked(), 1);
  EXPECT_TRUE(controller->safariSweep()->inFlight());
  // Safari's own launch meanwhile adds nothing.
  controller->evaluatePoliciesForBinary(launchOf(safari));
  scheduler->advance(4);
  ASSERT_TRUE(eventually([&] { return !controller->safariSweep()->inFlight(); }));
  // Still the first generation, so the launch during the sweep started no second one.
  EXPECT_EQ(controller->safariSweep()->generation(), 1u);
  EXPECT_EQ(callsSoFar(),
            std::vector<std::string>{std::string(kDisable) + "Blocker Display,Justified Display"});

  // Not running, or not to be asked: no sweep.
  lister->setRunning("Safari", false);
  const auto idle = makeController();
  scheduler->advance(0);
  // A lister that fails is logged and taken as no reason to sweep; the controller still comes up.
  lister->setFailure("no pgrep here");
  const auto failing = makeController();
  scheduler->advance(0);
  EXPECT_FALSE(idle->safariSweep()->inFlight());
  EXPECT_FALSE(failing->safariSweep()->inFlight());
  EXPECT_EQ(log->count("Safari sweep: failed to launch pgrep: no pgrep here"), 1u);
}

TEST_F(QELSafariSweepControllerTest, ADeniedExtensionLaunchIsDisabledAloneWhenNoSweepRuns) {
  const auto controller = makeController();
  // Gets the startup check out of the way, so that the launch below meets no sweep.
  scheduler->advance(0);
  controller->evaluatePoliciesForBinary(
      launchOf(extensions / "Blocker.appex/Contents/MacOS/Blocker"));
  EXPECT_EQ(provider->taken(), std::vector<std::int32_t>{21});
  EXPECT_EQ(callsSoFar(), std::vector<std::string>{std::string(kDisable) + "Blocker Display"});

  // During a sweep the launch is denied as before, and its name waits for the sweep.
  controller->evaluatePoliciesForBinary(launchOf(safari));
  EXPECT_TRUE(controller->safariSweep()->inFlight());
  controller->evaluatePoliciesForBinary(
      launchOf(extensions / "Blocker.appex/Contents/MacOS/Blocker"));
  // taken() empties the record, so only the two later launches are here: Safari's, then the
  // extension's with the same 21 as before. The sweep changes the disabling and the message, not
  // the answer to the launch.
  EXPECT_EQ(provider->taken(), (std::vector<std::int32_t>{22, 21}));
  const auto record = launchRecord(extensions / "Blocker.appex/Contents/MacOS/Blocker");
  EXPECT_TRUE(controller->shouldSuppressMessageForSafariExtensionProcess(*record));
  EXPECT_EQ(callsSoFar().size(), 1u);
}

}  // namespace
