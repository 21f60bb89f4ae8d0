/*
 * Checks how mountinfo lines become volumes and how two successive tables become notices. Both
 * tests draw block facts from one device map; the first calls the parser directly, the second goes
 * through the scripted service, whose notices arrive before setMountInfo returns, so nothing has
 * to wait.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/volumes/MountTable.h"
#include "platform/volumes/ScriptedVolumeService.h"

namespace {

// Eleven lines give seven volumes: proc, devtmpfs and cgroup2 are left out and the last line does
// not parse. The \040 is mountinfo's octal escape for a space.
const char* kMountInfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "23 22 0:21 / /proc rw,nosuid - proc proc rw\n"
    "24 22 0:5 / /dev rw - devtmpfs udev rw\n"
    "25 22 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
    "30 22 0:40 / /mnt/share rw - nfs fileserver:/export/share rw,addr=10.0.0.2\n"
    "31 22 0:41 / /Volumes/Team\\040Files rw - cifs //server/share/sub rw\n"
    "32 22 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n"
    "33 22 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n"
    "34 22 8:33 / /media/usbdisk rw - ext4 /dev/sdc1 rw\n"
    "35 22 0:50 / /run/user/1000 rw - tmpfs tmpfs rw\n"
    "this line is not a mount\n";

// The two flags vary independently, so mixing them up would show: /dev/sr0 is removable yet
// internal, /dev/sdc1 is neither.
const std::map<std::string, platform::BlockDeviceFacts> kDevices = {
    {"/dev/sda1", {.removable = false, .usb = false}},
    {"/dev/sdb1", {.removable = true, .usb = true}},
    {"/dev/sr0", {.removable = true, .usb = false}},
    {"/dev/sdc1", {.removable = false, .usb = true}}};

TEST(MountTableTest, FixtureLinesClassify) {
  const auto volumes = platform::volumesFromMountInfo(kMountInfo, [](const std::string& device) {
    const auto found = kDevices.find(device);
    return found == kDevices.end() ? std::nullopt : std::optional(found->second);
  });
  struct Expected {
    std::string mountPath;
    bool local, internal, removable;
    std::string host, path;
  };
  const std::vector<Expected> expected = {
      {"/", true, true, false, "", ""},
      {"/mnt/share", false, false, false, "fileserver", "/export/share"},
      {"/Volumes/Team Files", false, false, false, "server", "/share/sub"},
      {"/media/usb", true, false, true, "", ""},
      {"/media/cdrom", true, true, true, "", ""},
      {"/media/usbdisk", true, false, false, "", ""},
      {"/run/user/1000", true, true, false, "", ""},
  };
  // An assertion that ends the test, since the loop indexes volumes by the expected count.
  ASSERT_EQ(volumes.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].mountPath);
    EXPECT_EQ(volumes[i].mountPath, expected[i].mountPath);
    EXPECT_EQ(volumes[i].local, expected[i].local);
    EXPECT_EQ(volumes[i].internal, expected[i].internal);
    EXPECT_EQ(volumes[i].removable, expected[i].removable);
    EXPECT_EQ(volumes[i].remountHost, expected[i].host);
    EXPECT_EQ(volumes[i].remountPath, expected[i].path);
  }
  // Calling an empty std::function throws, so this also shows that an empty table looks up no
  // device.
  EXPECT_TRUE(platform::volumesFromMountInfo("", {}).empty());
}

TEST(MountTableTest, ScriptedTablesReportTheirChanges) {
  platform::ScriptedVolumeService service(kDevices);
  std::vector<std::string> notices;
  service.startObserving(
      {[&](const platform::Volume& volume) { notices.push_back("+" + volume.mountPath); },
       [&](const std::string& path) { notices.push_back("-" + path); }});
  service.setMountInfo(
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "32 22 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n");
  service.setMountInfo(
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "33 22 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro\n");
  // The root is in both tables and is reported once; the unmount comes before the mount.
  EXPECT_EQ(notices,
            (std::vector<std::string>{"+/", "+/media/usb", "-/media/usb", "+/media/cdrom"}));
  service.stopObserving();
  // Would unmount two volumes, but the observer is gone, so the count stays at four.
  service.setMountInfo("");
  EXPECT_EQ(notices.size(), 4u);
}

}  // namespace
