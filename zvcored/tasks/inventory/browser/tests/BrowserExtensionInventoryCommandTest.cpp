// The browser extension inventory through the core daemon's real event transport, on homes of
// fixture accounts: the event is signed with the agent's key, spooled, checked with xmlsec1 and
// read back with xmllint.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>

#include "base/config/names/Constants.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/server/events/EventTransport.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "platform/process/CommandRunner.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/FakeMachineFacts.h"
#include "testing/support/TestRoot.h"
#include "zvcored/tasks/inventory/browser/BrowserExtensionInventoryCommand.h"
#include "zvcored/tasks/inventory/browser/tests/BrowserHomes.h"

using namespace zv;
using namespace zv::tasks;
using namespace browser_tests;
using Inventory = BrowserExtensionInventoryCommand;

namespace {

// The certificates and the configuration are both made for this id, so the event's signature can
// be checked against the fixture's certificate.
const std::string kAgentId = "5D0C2A8E-3B1F-4C6A-9E7D-2F8B1A0C4D6E";
const Uuid kPlatformId = uuidLiteral("0C0FFEE0-1111-4222-8333-444455556666");
const Uuid kPolicyId = uuidLiteral("0E0A0042-7C1D-4E2B-9A55-000000000042");

// A signed event as spooled, read with xmllint.
class SpooledEvent {
 public:
  explicit SpooledEvent(fs::path file) : file_(std::move(file)) {}

  // Drops one trailing newline, so results compare directly with expected text. If the tool can't
  // be run, the failure is recorded and the text is empty.
  std::string text(const std::string& xpath) const {
    const auto result = platform::runCommand({"xmllint", "--xpath", xpath, file_.string()});
    EXPECT_TRUE(result) << xpath;
    auto text = result ? result->standardOutput : "";
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }
  // The XPath count() makes the tool print a bare number. An empty result makes std::stoi throw,
  // which fails the test instead of passing as 0.
  int count(const std::string& xpath) const { return std::stoi(text("count(" + xpath + ")")); }
  // The values of the attributes the path selects, in document order.
  std::vector<std::string> values(const std::string& xpath) const {
    // Selected attributes are printed as name="value", so whatever stands between the quotes is a
    // value, in the escaped form XML gives it. A path that selects nothing gives an empty list.
    const auto output = text(xpath);
    std::vector<std::string> values;
    static const std::regex attribute(R"re(="([^"]*)")re");
    for (std::sregex_iterator it(output.begin(), output.end(), attribute), end; it != end; ++it)
      values.push_back((*it)[1]);
    return values;
  }

 private:
  fs::path file_;
};

// Matches by local name because the queries register no namespace prefixes; a plain element name
// would not match an element in a namespace.
std::string element(const std::string& name) { return "*[local-name()='" + name + "']"; }

// The resource items of a type.
std::string resourcesOf(const ResourceType& type) {
  return "//" + element("resourceItem") + "[" + element("resource") + "/" +
         element("resourceTypeGuid") + "='" + type.description() + "']";
}
// The prefix is joined as it stands, so a caller's own one has to end in a slash, as the default
// does.
std::string rowsOf(const DataClass& dataClass, const std::string& under = "//") {
  return under + element("dataClass") + "[@guid='" + dataClass.description() + "']/" +
         element("row");
}
// Restricted to the resource item with ref 1, so rows of the same class below another item are not
// counted.
const std::string kInventoryRows =
    rowsOf(Inventory::browserExtensionInventory(), "//" + element("resourceItem") + "[@ref='1']//");

// Runs the command over a temporary agent root with a real transport. Accounts come from passwd
// and group files the fixture writes, homes from a folder beside them, and Safari's extensions
// from a map, since there are no files to find them by.
class BrowserExtensionInventoryCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before command(), whose transport signs with what lies in the agent directory.
    certificates =
        testing_support::AgentCertificates::create(agentDirectory / "Certificates", kAgentId);
    // The signing tool lives with the programs, not in the agent directory.
    const auto tool = root / Constants::File::xmlSecTool;
    fs::create_directories(tool.parent_path());
    fs::copy_file(ZV_XMLSECTOOL, tool);
    fs::create_directories(homes);
    // Group 20 is the primary group addUser gives each account.
    testing_support::writeFile(accounts / "etc/group", "staff:x:20:\n");
    // This replaces the directory for the whole process, so TearDown has to take it back. TearDown
    // runs before the fixture's members are destroyed, while the account files still exist.
    platform::setDirectoryServiceForTesting(
        std::make_shared<platform::AccountFilesDirectory>(accounts.path()));
  }
  void TearDown() override { platform::setDirectoryServiceForTesting(nullptr); }

  // A fixture account with its home.
  fs::path addUser(const std::string& name, int uid) {
    // The text grows with each call and the file is rewritten whole, so accounts added earlier
    // stay listed.
    passwd += name + ":x:" + std::to_string(uid) + ":20::" + (homes / name).string() + ":/bin/sh\n";
    testing_support::writeFile(accounts / "etc/passwd", passwd);
    fs::create_directories(homes / name);
    return homes / name;
  }

  // With registered false the configuration has an agent id but no platform id. The lambdas hold
  // the configuration and transport by shared pointer, so both outlive this function; the Safari
  // one holds the fixture, so the command must not outlive the test.
  Inventory command(bool registered = true) {
    RawConfig raw;
    raw.agentId = Uuid::parse(kAgentId);
    if (registered) raw.platformId = kPlatformId;
    auto configuration = std::make_shared<AgentConfiguration>(raw);
    std::shared_ptr<EventTransporter> transport = *EventTransport::make(*configuration);
    return Inventory(CommandServices{.configuration = [configuration] { return configuration; },
                                     .eventTransport = [transport] { return transport; }},
                     {.homesFolder = homes, .safari = [this](const std::string& user) {
                        // The map is read when the scan runs, so a test may fill it at any time
                        // before run(). A user without an entry has no extensions, where at()
                        // alone would throw.
                        return safari.contains(user) ? safari.at(user)
                                                     : std::vector<dravik::SafariExtensionInfo>{};
                      }});
  }

  std::vector<fs::path> spooled() const {
    std::vector<fs::path> files;
    const auto ready = agentDirectory / "Transfer" / "Ready";
    // The folder may not exist when nothing was sent, and iterating a missing folder would throw.
    if (fs::exists(ready))
      for (const auto& entry : fs::directory_iterator(ready)) files.push_back(entry.path());
    return files;
  }

  // The one spooled event, checked against the agent's certificate.
  SpooledEvent verifiedEvent() const {
    const auto files = spooled();
    // An ASSERT can't be used in a function that returns a value, so the empty case is handled
    // separately below, before front() is called.
    EXPECT_EQ(files.size(), 1u);
    if (files.empty()) return SpooledEvent("");
    const auto verified =
        platform::runCommand({"xmlsec1", "--verify", "--pubkey-cert-pem",
                              certificates.certificate.string(), files.front().string()});
    // The tool must both have started and have exited with 0; a signature that doesn't verify
    // gives another exit code.
    EXPECT_TRUE(verified && verified->exitedWith(0))
        << (verified ? verified->standardError : verified.error());
    return SpooledEvent(files.front());
  }

  // Declaration order matters: agentDirectory is built from root and homes from accounts, so each
  // folder has to be declared before the path derived from it.
  testing_support::TestRoot root;
  testing_support::LogCapture log;
  testing_support::ScopedMachineFacts facts;
  fs::path agentDirectory = root / Constants::Directory::defaultAgentDirectoryPath;
  testing_support::AgentCertificates certificates;
  testing_support::TempDir accounts{"accounts"};
  fs::path homes = accounts / "home";
  std::string passwd;
  std::map<std::string, std::vector<dravik::SafariExtensionInfo>> safari;
};

// One id spread over users, profiles and browsers shows what is shared and what is not: an
// extension becomes one resource per browser, while each place it was found becomes a row.
TEST_F(BrowserExtensionInventoryCommandTest, OneResourcePerExtensionAndOneRowPerUserAndProfile) {
  const auto alice = addUser("alice", 1001);
  const auto bob = addUser("bob", 1002);
  const auto carol = homes / "carol";  // a home without an account
  for (const auto& [home, profile] : {std::pair{alice, "Default"}, std::pair{alice, "Profile 1"},
                                      std::pair{bob, "Default"}, std::pair{carol, "Default"}})
    addChromiumExtension(home / kChromeData / profile, "shared", "1.0_0",
                         updateManifest("https://clients2.google.com/service/update2/crx"));
  // Same id as Chrome's but another browser, so it has to become a resource of its own.
  addChromiumExtension(alice / kEdgeData / "Default", "shared", "2.0_0",
                       updateManifest("https://clients2.google.com/service/update2/crx"));
  // Names go into the event as they are found; the event model makes them fit XML.
  addChromiumExtension(bob / kChromeData / "Default", "odd\x01\xff\xfename", "9.9_0");
  writeFirefoxProfile(
      alice / kFirefoxData / "p",
      nlohmann::json::array({firefoxAddon("off@x", "app-profile", {{"active", false}})}));
  testing_support::writeFile(alice / kFirefoxData / "profiles.ini", "[Profile0]\nPath=p\n");
  // Safari's record comes through the injected enumerator; nothing is written to bob's home for
  // it.
  safari["bob"] = {{.appexPath = "/x.appex",
                    .bundleId = "com.example.safari",
                    .version = "2.1",
                    .pointIdentifier = "com.apple.Safari.web-extension"}};
  // Neither homes nor users.
  for (const auto* skipped : {"Shared", "Guest", "_spool", ".hidden", "lost+found"})
    addChromiumExtension(homes / skipped / kChromeData / "Default", skipped, "1.0_0");
  testing_support::writeFile(homes / "plainfile", "");
  // Differs from the skipped "Shared" only in case, and its extension is expected below, so the
  // skipped names are compared case-sensitively.
  addChromiumExtension(homes / "shared" / kChromeData / "Default", "lowercase", "1.0_0");

  ASSERT_TRUE(command().run({}, kPolicyId));
  const auto event = verifiedEvent();

  const auto storeIds = event.values(resourcesOf(Inventory::browserExtension()) + "/" +
                                     element("resource") + "//@StoreId");
  // A multiset, because "shared" has to appear exactly twice; a set would hide a missing or extra
  // resource.
  std::multiset<std::string> names(storeIds.begin(), storeIds.end());
  // Names go in as found; the event model makes what XML cannot carry fit.
  const auto odd = std::ranges::find_if(storeIds, [](const std::string& id) {
    // Only the ends are compared, since the bytes between them are changed to fit XML.
    return id.starts_with("odd") && id.ends_with("name");
  });
  // Stops here if the name is missing, because the next line dereferences the iterator.
  ASSERT_NE(odd, storeIds.end());
  names.erase(names.find(*odd));
  // Chrome's and Edge's of the same id, Safari's, Firefox's, the lower-case home's.
  EXPECT_EQ(names, (std::multiset<std::string>{"shared", "shared", "com.example.safari", "off@x",
                                               "lowercase"}));
  // The five names above and the odd one.
  EXPECT_EQ(event.count(rowsOf(Inventory::browserExtensionIdentity())), 6);
  // Safari's is the one extension with a details row: its version and its bundle id.
  EXPECT_EQ(event.values(rowsOf(Inventory::browserExtensionDetails()) + "/@*"),
            (std::vector<std::string>{"2.1", "com.example.safari"}));
  // The fixture gives no display name, and the resource carries the bundle id as its name.
  EXPECT_EQ(event.text("string(" + resourcesOf(Inventory::browserExtension()) + "[.//@StoreId='" +
                       "com.example.safari']/" + element("name") + ")"),
            "com.example.safari");

  // The users with accounts, in the order they were listed.
  const auto users =
      event.values(resourcesOf(ResourceType::localUser()) + "/" + element("resource") + "//@Rid");
  // Rid is twice the uid plus 1000: 1001 gives 3002 and 1002 gives 3004. No further user may
  // appear, so carol's home adds none.
  EXPECT_EQ(std::set<std::string>(users.begin(), users.end()),
            (std::set<std::string>{"3002", "3004"}));
  // alice: Chrome twice, Edge, Firefox; bob: Chrome twice, Safari; carol and "shared": none.
  EXPECT_EQ(event.count(kInventoryRows), 7);
  // Neither profile has a preferences file, hence the install source "Unknown".
  EXPECT_EQ(event.count(kInventoryRows + "[@c3='Chrome'][@c4='Profile 1'][@c7='Unknown']"), 1);
  // The folder 2.0_0 gives version 2.0, and without preferences the extension counts as enabled.
  EXPECT_EQ(event.count(kInventoryRows + "[@c3='Edge'][@c5='2.0'][@c6='1']"), 1);
  EXPECT_EQ(event.count(kInventoryRows + "[@c3='Firefox'][@c6='0'][@c7='Sideloaded']"), 1);
  // Safari has no enabled state, so the column has to be absent rather than 0.
  EXPECT_EQ(event.count(kInventoryRows + "[@c3='Safari'][not(@c6)][@c7='Safari']"), 1);
  // The two users' rows of the one Chrome extension point at the same resource, and at each user.
  const auto chromeRows = kInventoryRows + "[@c3='Chrome'][@c4='Default'][@c5='1.0']";
  // These filters leave two rows, alice's and bob's: alice's other profile differs in c4 and the
  // odd extension in c5.
  const auto extensionRefs =
      event.values(chromeRows + "/" + element("resourceRef") + "[@col='c1']/@ref");
  // Asserted before indexing, since a shorter list would be read past its end.
  ASSERT_EQ(extensionRefs.size(), 2u);
  EXPECT_EQ(extensionRefs[0], extensionRefs[1]);
  const auto userRefs =
      event.values(chromeRows + "/" + element("resourceRef") + "[@col='c2']/@ref");
  ASSERT_EQ(userRefs.size(), 2u);
  EXPECT_NE(userRefs[0], userRefs[1]);
  // A home without an account still contributes its extensions as resources, but its rows are left
  // out and the reason is logged.
  EXPECT_TRUE(log->contains("Could not resolve SID for user carol"));
  EXPECT_EQ(event.text("string(//" + element("resourceItem") + "[" + element("resource") + "/" +
                       element("resourceTypeKeys") + "/*/@Rid='3002']/" + element("name") + ")"),
            "Test Machine\\alice");
}

TEST_F(BrowserExtensionInventoryCommandTest,
       WithoutUsersTheAgentAloneIsSentAndWithoutAPlatformIdNothing) {
  ASSERT_TRUE(command().run({}, kPolicyId));
  const auto event = verifiedEvent();
  EXPECT_EQ(event.count("//" + element("resourceItem")), 1);

  // The first event has to go, or spooled() would still find it after the second run.
  fs::remove_all(agentDirectory / "Transfer");
  // There is now something to report, so an empty spool can only come from the missing platform
  // id. The run still succeeds.
  addChromiumExtension(addUser("alice", 1001) / kChromeData / "Default", "x", "1.0_0");
  ASSERT_TRUE(command(false).run({}, kPolicyId));
  EXPECT_TRUE(spooled().empty());
  EXPECT_TRUE(log->contains("Failed to get platformId from agent configuration"));
}

}  // namespace
