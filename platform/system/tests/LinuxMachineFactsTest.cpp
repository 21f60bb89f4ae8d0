#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/system/linux/LinuxMachineFacts.h"
#include "testing/support/TempDir.h"

using namespace platform;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

constexpr std::array<std::uint8_t, 16> kDerived{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                                0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00};

LinuxMachineFacts::Sources sourcesIn(const TempDir& dir) {
  LinuxMachineFacts::Sources sources;
  sources.dmiFolder = dir / "dmi";
  sources.machineInfo = dir / "machine-info";
  sources.hostnameFile = dir / "hostname";
  sources.mountInfo = dir / "mountinfo";
  sources.deviceTreeModel = dir / "device-tree/model";
  sources.appSpecificId = [] { return kDerived; };
  sources.kernelHostName = [] { return std::string("kernel-name"); };
  sources.volumeLabel = [](const std::string& device) -> std::optional<std::string> {
    if (device == "/dev/labelled") return "Macintosh HD";
    return std::nullopt;
  };
  return sources;
}

}  // namespace

// The UUID stands for the machine without being the firmware's or the machine id: both are
// kept from ordinary users, and the UUID goes to every program of the agent.
TEST(LinuxMachineFactsTest, PlatformUuidIsDerivedFromPlausibleDmiAndOtherwiseFromTheMachineId) {
  const std::string derived = "11223344-5566-4788-99AA-BBCCDDEEFF00";
  struct Case {
    std::optional<std::string> dmi;
    std::string expected;
  } cases[] = {
      {std::nullopt, derived},
      {"00000000-0000-0000-0000-000000000000\n", derived},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", derived},
      {"Not Settable", derived},
      {"", derived},
      // HMAC-SHA256 keyed with the DMI UUID's bytes over the application id, as openssl dgst
      // -mac HMAC gives it, shaped as a version 4 UUID.
      {"4c4c4544-0037-3010-8052-b4c04f4e4a32\n", "B9F0882A-D26B-4745-BCF6-88AA1DC87600"},
      {"4C4C4544-0037-3010-8052-B4C04F4E4A32", "B9F0882A-D26B-4745-BCF6-88AA1DC87600"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.dmi) writeFile(dir / "dmi/product_uuid", *c.dmi);
    LinuxMachineFacts facts(sourcesIn(dir));
    EXPECT_EQ(facts.platformUUID(), c.expected) << c.dmi.value_or("(none)");
  }
}

TEST(LinuxMachineFactsTest, NoDmiAndNoMachineIdGivesNoUuidAndNoSerial) {
  TempDir dir;
  auto sources = sourcesIn(dir);
  sources.appSpecificId = [] { return std::nullopt; };
  LinuxMachineFacts facts(sources);
  EXPECT_EQ(facts.platformUUID(), std::nullopt);
  EXPECT_EQ(facts.serialNumber(), std::nullopt);
  writeFile(dir / "dmi/product_serial", "C02XYZ\n");
  EXPECT_EQ(facts.serialNumber(), "C02XYZ");
}

TEST(LinuxMachineFactsTest, ComputerNameFallsBackFromPrettyNameToHostnameFileToKernel) {
  TempDir dir;
  LinuxMachineFacts facts(sourcesIn(dir));
  EXPECT_EQ(facts.computerName(), "kernel-name");
  writeFile(dir / "hostname", "build-host\n");
  EXPECT_EQ(facts.computerName(), "build-host");
  writeFile(dir / "machine-info", "CHASSIS=vm\nPRETTY_HOSTNAME=\"Ada's Laptop\"\n");
  EXPECT_EQ(facts.computerName(), "Ada's Laptop");
}

TEST(LinuxMachineFactsTest, BootVolumeUsesLabelElseDeviceNameElseAReason) {
  const char* line = "27 1 254:0 / / rw,relatime - ext4 {} rw\n";
  struct Case {
    std::string source;
    std::string expected;
  } cases[] = {{"/dev/labelled", "Macintosh HD"}, {"/dev/vda", "vda"}, {"overlay", "overlay"}};
  for (const auto& c : cases) {
    TempDir dir;
    std::string text = "21 27 0:20 / /proc rw - proc proc rw\n" + std::string(line);
    text.replace(text.find("{}"), 2, c.source);
    writeFile(dir / "mountinfo", text);
    LinuxMachineFacts facts(sourcesIn(dir));
    EXPECT_EQ(facts.bootVolumeName(), c.expected);
  }
  TempDir dir;
  LinuxMachineFacts facts(sourcesIn(dir));
  EXPECT_EQ(facts.bootVolumeName().error(), kBootVolumeMountTableUnreadable);
  writeFile(dir / "mountinfo", "21 27 0:20 / /proc rw - proc proc rw\n");
  EXPECT_EQ(facts.bootVolumeName().error(), kBootVolumeRootNotMounted);
}

// The model name of the hardware inventory starts from it: a device tree's model comes
// NUL-terminated as the original platform's property does, a DMI name gets its NUL.
TEST(LinuxMachineFactsTest, ProductNameIsTheDeviceTreeModelElseTheDmiName) {
  TempDir dir;
  LinuxMachineFacts facts(sourcesIn(dir));
  EXPECT_EQ(facts.productName(), std::nullopt);
  writeFile(dir / "dmi/product_name", "  \n");
  EXPECT_EQ(facts.productName(), std::nullopt);
  writeFile(dir / "dmi/product_name", "Standard PC (Q35 + ICH9, 2009)\n");
  EXPECT_EQ(facts.productName(), std::string("Standard PC (Q35 + ICH9, 2009)\0", 31));
  writeFile(dir / "device-tree/model", std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31));
  EXPECT_EQ(facts.productName(), std::string("Raspberry Pi 4 Model B Rev 1.4\0", 31));
}

TEST(LinuxMachineFactsTest, LiveMachineAnswersEveryFact) {
  LinuxMachineFacts facts;
  const auto uuid = facts.platformUUID();
  ASSERT_TRUE(uuid.has_value()) << "neither DMI nor a machine id on this machine";
  EXPECT_EQ(uuid->size(), 36u);
  EXPECT_NE(*uuid, "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(facts.computerName().has_value());
  EXPECT_TRUE(facts.bootVolumeName().has_value());
}

TEST(LinuxMachineFactsTest, OnlyADmiUuidThatIsThereButMayNotBeReadIsReported) {
  TempDir dir;
  LinuxMachineFacts facts(sourcesIn(dir));
  EXPECT_TRUE(facts.mayReadPlatformUUID()) << "no DMI: everyone derives from the machine id";
  writeFile(dir / "dmi/product_uuid", "4c4c4544-0037-3010-8052-b4c04f4e4a32\n");
  EXPECT_TRUE(facts.mayReadPlatformUUID());
  // As the kernel keeps it: root's, for root only.
  ASSERT_EQ(::chmod((dir / "dmi/product_uuid").c_str(), 0400), 0);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the fixture's DMI file";
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir / "dmi").c_str(), 0755);
  // This thread meets the files as the nobody user does (file-system ids are per thread, and
  // leaving uid 0 drops root's powers over modes).
  ASSERT_EQ(::setfsuid(65534), 0);
  const bool mayRead = facts.mayReadPlatformUUID();
  const auto uuid = facts.platformUUID();
  ::setfsuid(0);
  EXPECT_FALSE(mayRead);
  EXPECT_EQ(uuid, "11223344-5566-4788-99AA-BBCCDDEEFF00");
}
