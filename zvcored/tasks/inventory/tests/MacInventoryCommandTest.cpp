// The Mac inventory command through the core daemon's real event transport: the event is
// signed with the agent's key, spooled, and read back with xmlsec1 and xmllint.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>

#include "base/config/identity/IOKitRegistry.h"
#include "base/config/names/Constants.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/server/events/EventTransport.h"
#include "platform/process/CommandRunner.h"
#include "platform/system/scripted/ScriptedSysctlSource.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/FakeMachineFacts.h"
#include "testing/support/TestRoot.h"
#include "zvcored/registration/OSInfo.h"
#include "zvcored/tasks/inventory/MacInventoryCommand.h"

using namespace zv;
using namespace zv::tasks;
namespace fs = std::filesystem;

namespace {

const std::string kAgentId = "5D0C2A8E-3B1F-4C6A-9E7D-2F8B1A0C4D6E";
const Uuid kPlatformId = uuidLiteral("0C0FFEE0-1111-4222-8333-444455556666");
const Uuid kPolicyId = uuidLiteral("0E0A0021-7C1D-4E2B-9A55-000000000021");

// Builds an agent directory with its certificates under a test root, runs the command against it,
// and reads the spooled event back with outside tools, so signing and layout are not checked by
// the code that produced them.
class MacInventoryCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certificates =
        testing_support::AgentCertificates::create(agentDirectory / "Certificates", kAgentId);
    // The signing tool lives with the programs, not in the agent directory.
    const auto tool = root / Constants::File::xmlSecTool;
    // copy_file does not create folders, so the tool's folder has to be there first.
    fs::create_directories(tool.parent_path());
    fs::copy_file(ZV_XMLSECTOOL, tool);
  }

  // The command as the core daemon makes it, with or without a platform id.
  MacInventoryCommand command(bool registered = true) {
    RawConfig raw;
    raw.agentId = Uuid::parse(kAgentId);
    if (registered) raw.platformId = kPlatformId;
    auto configuration = std::make_shared<AgentConfiguration>(raw);
    auto made = EventTransport::make(*configuration);
    // A failed transport is recorded as a test failure and the command gets a null one, so the
    // reason appears in the output instead of a crash on dereferencing the failed result.
    EXPECT_TRUE(made) << (made ? "" : made.error().description());
    std::shared_ptr<EventTransporter> transport = made ? *made : nullptr;
    // The callbacks hold the shared pointers by value, which keeps the configuration and transport
    // alive after this function returns.
    return MacInventoryCommand(
        CommandServices{.configuration = [configuration] { return configuration; },
                        .eventTransport = [transport] { return transport; }});
  }

  std::vector<fs::path> spooled() const {
    std::vector<fs::path> files;
    const auto ready = agentDirectory / "Transfer" / "Ready";
    // A missing folder counts as nothing spooled; iterating over it would throw.
    if (fs::exists(ready))
      for (const auto& entry : fs::directory_iterator(ready)) files.push_back(entry.path());
    return files;
  }

  // The single spooled event, checked against the agent's certificate.
  fs::path verifiedEvent() const {
    const auto files = spooled();
    EXPECT_EQ(files.size(), 1u);
    if (files.empty()) return {};
    // The signature is checked with the public key from the agent's own certificate, so an event
    // signed with another key fails here.
    const auto verified =
        platform::runCommand({"xmlsec1", "--verify", "--pubkey-cert-pem",
                              certificates.certificate.string(), files.front().string()});
    EXPECT_TRUE(verified && verified->exitedWith(0))
        << (verified ? verified->standardError : verified.error());
    return files.front();
  }

  // Callers wrap their expression in string() or count(), because xmllint reports failure for a
  // node set that is empty. One trailing newline, which xmllint adds, is removed so that the text
  // can be compared exactly.
  static std::string xpath(const fs::path& event, const std::string& expression) {
    const auto result = platform::runCommand({"xmllint", "--xpath", expression, event.string()});
    EXPECT_TRUE(result && result->exitedWith(0)) << expression;
    auto text = result ? result->standardOutput : "";
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }
  // Selects the row of one data class under the resource item with ref 1. Matching by local-name()
  // ignores namespaces, which xmllint's --xpath gives no way to declare.
  static std::string rowOf(const DataClass& dataClass) {
    return "//*[local-name()='resourceItem'][@ref='1']//*[local-name()='dataClass'][@guid='" +
           dataClass.description() + "']/*[local-name()='row']";
  }
  // The row's columns c1 to cN; an empty row has none.
  static std::vector<std::string> columns(const fs::path& event, const DataClass& dataClass) {
    // Demands exactly one row and then reads as many columns as it has attributes. That keeps two
    // cases apart: a row without attributes gives an empty list, while a column that is present
    // but empty gives an empty string in the list.
    const auto row = rowOf(dataClass);
    EXPECT_EQ(xpath(event, "count(" + row + ")"), "1") << dataClass.description();
    std::vector<std::string> values;
    const auto count = std::stoi(xpath(event, "count(" + row + "/@*)"));
    for (int column = 1; column <= count; ++column)
      values.push_back(xpath(event, "string(" + row + "/@c" + std::to_string(column) + ")"));
    return values;
  }

  // agentDirectory is built from root, so root has to be declared before it.
  testing_support::TestRoot root;
  testing_support::LogCapture log;
  fs::path agentDirectory = root / Constants::Directory::defaultAgentDirectoryPath;
  testing_support::AgentCertificates certificates;
};

// The scripted source answering as a MacBook Pro would.
std::shared_ptr<platform::ScriptedSysctlSource> macBookPro() {
  auto source = std::make_shared<platform::ScriptedSysctlSource>();
  source->setString("hw.product", "MacBookPro18,3");
  source->setNumber<std::int32_t>("hw.packages", 1);
  source->setNumber<std::uint64_t>("hw.memsize", 17179869184ull);
  return source;
}

// The destructor takes the source out again even when a failed ASSERT leaves the test early, so
// the next test does not inherit it.
struct ScopedSysctlSource {
  explicit ScopedSysctlSource(std::shared_ptr<platform::SysctlSource> source) {
    platform::setSysctlSourceForTesting(std::move(source));
  }
  ~ScopedSysctlSource() { platform::setSysctlSourceForTesting(nullptr); }
};

}  // namespace

TEST_F(MacInventoryCommandTest, ASignedEventCarriesAllThreeRowsOnTheAgentsResource) {
  testing_support::ScopedMachineFacts facts;
  ScopedSysctlSource sysctl(macBookPro());
  // The parameter is there to show that an unexpected one does not stop the command.
  ASSERT_TRUE(command().run({{"Ignored", std::string("parameter")}}, kPolicyId));
  const auto event = verifiedEvent();
  // The system facts are not scripted, so the expected values are taken from the running machine.
  const auto system = OSInfo::make();
  ASSERT_TRUE(system);

  EXPECT_EQ(xpath(event, "string(//*[local-name()='resourceItem'][@ref='1']/@guid)"),
            "{" + kAgentId + "}");
  // The columns are, in order, serial number, identifier, model name, platform UUID, packages and
  // memory size. The last is written as plain decimal bytes: 16 GiB is 16 * 1,073,741,824 =
  // 17,179,869,184.
  EXPECT_EQ(columns(event, MacInventoryCommand::macHardwareInfo()),
            (std::vector<std::string>{"C02TEST0001", "MacBookPro18,3", "MacBook Pro",
                                      "4C4C4544-0037-3010-8052-B4C04F4E4A32", "1", "17179869184"}));
  EXPECT_EQ(columns(event, MacInventoryCommand::macOSInfo()),
            (std::vector<std::string>{system->name, system->productVersion, system->kernelVersion,
                                      "64"}));
  // No directory domain on Linux: c4 is there and empty.
  EXPECT_EQ(columns(event, MacInventoryCommand::macSystemConfig()),
            (std::vector<std::string>{"Macintosh HD", "testhost", "Test Machine", ""}));
  const auto policy = xpath(event, "string(//*[local-name()='PolicyId'])");
  EXPECT_EQ(policy, kPolicyId.uuidString()) << "the policy id names the envelope";
}

TEST_F(MacInventoryCommandTest, AGroupThatCannotBeGatheredLeavesItsRowEmptyAndTheOthersFilled) {
  testing_support::ScopedMachineFacts facts;
  ScopedSysctlSource sysctl(macBookPro());
  // One missing fact empties the whole hardware row, although the sysctl answers are all
  // available.
  facts->serial.reset();
  ASSERT_TRUE(command().run({}, kPolicyId));
  const auto event = verifiedEvent();
  // columns() also checks that the row is there once, so the row is still sent, just without
  // columns.
  EXPECT_TRUE(columns(event, MacInventoryCommand::macHardwareInfo()).empty());
  EXPECT_EQ(columns(event, MacInventoryCommand::macOSInfo()).size(), 4u);
  EXPECT_EQ(columns(event, MacInventoryCommand::macSystemConfig()).size(), 4u);
  EXPECT_TRUE(
      log->contains("Unable to gather hardware info: Failed to read the DMI product serial "
                    "number (/sys/class/dmi/id/product_serial)."));
}

TEST_F(MacInventoryCommandTest, WithoutAPlatformIdNothingIsSent) {
  testing_support::ScopedMachineFacts facts;
  ScopedSysctlSource sysctl(macBookPro());
  // The run still counts as a success; the empty spool and the log line are what tell that nothing
  // went out.
  ASSERT_TRUE(command(false).run({}, kPolicyId));
  EXPECT_TRUE(spooled().empty());
  EXPECT_TRUE(log->contains("Failed to get platformId from agent configuration"));
}

// This machine's own facts: the kernel as uname names it, and a hardware row only where the
// firmware gives a serial number (these machines have none).
TEST_F(MacInventoryCommandTest, TheHostsOwnFactsFillTheRowsTheyCan) {
  // No facts or sysctl answers are scripted here, so the rows hold what this machine itself gives.
  ASSERT_TRUE(command().run({}, kPolicyId));
  const auto event = verifiedEvent();
  utsname host{};
  ASSERT_EQ(::uname(&host), 0);
  const auto system = columns(event, MacInventoryCommand::macOSInfo());
  ASSERT_EQ(system.size(), 4u);
  // Index 2 is column c3, the kernel version: the list counts from zero and the columns from one.
  EXPECT_EQ(system[2], std::string("Linux ") + host.release);
  EXPECT_EQ(system[3], "64");
  const auto hardware = columns(event, MacInventoryCommand::macHardwareInfo());
  // Both outcomes are accepted as long as they agree: the row is empty exactly when the machine
  // gives no serial number.
  EXPECT_EQ(hardware.empty(), !IOKitRegistry::serialNumber().has_value());
}
