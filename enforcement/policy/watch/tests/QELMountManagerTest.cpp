/*
 * Checks how QELMountManager turns the mount table into volumes, and how file filters and the
 * execution controller depend on them. One test feeds a scripted table and asks filters about
 * processes on a network share, a USB volume and a folder beside it; the other mounts a real tmpfs
 * and needs root. Services are found through the global ServiceContainer, so the fixture registers
 * a recording controller before each test, and the scripted test registers its manager before it
 * evaluates filters.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <thread>

#include "enforcement/policy/contracts/ContractTypeDescriptor.h"
#include "enforcement/policy/filters/FileSpecificationFilterContract.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "enforcement/policy/records/SyntheticProcessIds.h"
#include "enforcement/policy/services/EvaluationServices.h"
#include "enforcement/policy/services/ServiceContainer.h"
#include "enforcement/policy/watch/QELMountManager.h"
#include "platform/volumes/ScriptedVolumeService.h"
#include "platform/volumes/linux/MountInfoVolumeService.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"

namespace {

// Stands in for the execution controller and notes each mount path whose copy candidates are to be
// dropped. The mutex guards the list, and removedPaths returns a copy, so a test can read it while
// reports may still come in.
struct RecordingController final : qel::IExecutionControllerService {
  bool isAdvancedMessageActionTarget(const std::string&) override { return false; }
  void removeCandidateForMountPath(const std::string& mountPath) override {
    std::lock_guard lock(mutex);
    removed.push_back(mountPath);
  }
  std::vector<std::string> removedPaths() {
    std::lock_guard lock(mutex);
    return removed;
  }
  std::mutex mutex;
  std::vector<std::string> removed;
};

class QELMountManagerTest : public ::testing::Test {
 protected:
  QELMountManagerTest() {
    qel::ServiceContainer::registerService<qel::IExecutionControllerService>(controller);
  }
  // The container outlives the test, so both services are replaced by null here; otherwise the
  // next test could meet this one's manager or controller.
  ~QELMountManagerTest() override {
    qel::ServiceContainer::registerService<qel::IExecutionControllerService>(nullptr);
    qel::ServiceContainer::registerService<qel::QELMountManager>(nullptr);
  }
  std::shared_ptr<RecordingController> controller = std::make_shared<RecordingController>();
  testing_support::TestRoot root;
};

// Writes one row in the layout of Linux mountinfo. For example, line(2, "/mnt/share", "nfs",
// "FileServer:/export/Share") gives "2 22 0:2 / /mnt/share rw - nfs FileServer:/export/Share rw".
std::string line(int id, const std::string& path, const std::string& type,
                 const std::string& source) {
  // Spaces in mount paths are escaped in the table.
  std::string escaped;
  // The table separates its fields by spaces, so "/a b" must go in as "/a\040b", with the octal
  // code of the space.
  for (const char c : path) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
  return fmt::format("{} 22 0:{} / {} rw - {} {} rw\n", id, id, escaped, type, source);
}

// Builds a filter from the XML body and asks it about the process. A body that cannot be built
// returns false, which would satisfy an EXPECT_FALSE, so the check inside makes the test fail in
// that case too.
bool filterApplies(const std::string& body, qel::QELProcInfo& process) {
  auto built = qel::buildContract<qel::FileSpecificationFilterContract>(
      "<FileSpecificationFilterContract xmlns:sdcac=\"http://schemas.velmora.com/dc/Agent/"
      "ClientItems/\"><sdcac:ItemId>SPEC</sdcac:ItemId>" +
          body + "</FileSpecificationFilterContract>",
      qel::ReferenceScope::none());
  EXPECT_TRUE(built && *built);
  return built && *built && (*built)->doesFilterApply(process, false);
}

TEST_F(QELMountManagerTest, DriveTypesOfFilesOnScriptedVolumes) {
  const auto share = (root / "/mnt/share").string();
  const auto usb = (root / "/media/usb").string();
  // Facts are given for /dev/sdb1 alone; the root's /dev/sda1 has none and is still expected to
  // count as fixed.
  auto volumes = std::make_shared<platform::ScriptedVolumeService>(
      std::map<std::string, platform::BlockDeviceFacts>{{"/dev/sdb1", {true, true}}});
  volumes->setMountInfo(line(1, "/", "ext4", "/dev/sda1") +
                        line(2, share, "nfs", "FileServer:/export/Share") +
                        line(3, usb, "vfat", "/dev/sdb1"));
  const auto manager = qel::QELMountManager::create(volumes);
  qel::ServiceContainer::registerService<qel::QELMountManager>(manager);
  const auto items = manager->mountItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_TRUE(items.at(share).network());
  // The NFS source "FileServer:/export/Share" becomes a UNC path in its own letter case. The
  // filter below spells it in lower case and must match all the same.
  EXPECT_EQ(items.at(share).uncPath, "\\\\FileServer\\export\\Share");
  EXPECT_TRUE(items.at(usb).removable());
  EXPECT_TRUE(items.at("/").fixed());

  testing_support::writeFile(root / "/mnt/share/tools/run", "x");
  testing_support::writeFile(root / "/media/usb/run", "x");
  // This path begins with the same characters as the USB mount but is not inside it, so a plain
  // prefix comparison would put it on the wrong volume.
  testing_support::writeFile(root / "/media/usb2/run", "x");
  auto onShare = qel::QELProcInfo::initWithProcessId(qel::kSyntheticProcessId, 1,
                                                     (root / "/mnt/share/tools/run").string());
  auto onUsb = qel::QELProcInfo::initWithProcessId(qel::kSyntheticProcessId, 1,
                                                   (root / "/media/usb/run").string());
  auto beside = qel::QELProcInfo::initWithProcessId(qel::kSyntheticProcessId, 1,
                                                    (root / "/media/usb2/run").string());
  ASSERT_TRUE(onShare && onUsb && beside);
  // A network file compares by its UNC folder; the filter itself keeps what it read.
  EXPECT_TRUE(filterApplies(
      "<DriveTypes>16</DriveTypes><FilePath>\\\\fileserver\\export\\share\\tools\\</FilePath>",
      *onShare));
  EXPECT_FALSE(filterApplies(
      "<DriveTypes>16</DriveTypes><FilePath>\\\\fileserver\\export\\other\\</FilePath>", *onShare));
  EXPECT_TRUE(filterApplies("<DriveTypes>4</DriveTypes>", *onUsb));
  EXPECT_TRUE(filterApplies("<DriveTypes>64</DriveTypes>", *onUsb));
  EXPECT_FALSE(filterApplies("<DriveTypes>8</DriveTypes>", *onUsb));
  EXPECT_FALSE(filterApplies("<DriveTypes>4</DriveTypes>", *beside));

  // An unmount drops the volume and its pending copy candidates.
  volumes->setMountInfo(line(1, "/", "ext4", "/dev/sda1") +
                        line(2, share, "nfs", "FileServer:/export/Share"));
  EXPECT_FALSE(manager->mountItems().contains(usb));
  EXPECT_EQ(controller->removedPaths(), std::vector<std::string>{usb});
  // The same process record matched before the unmount, so the answer must follow the current
  // volumes and not what was true when the record was made.
  EXPECT_FALSE(filterApplies("<DriveTypes>4</DriveTypes>", *onUsb));
}

TEST_F(QELMountManagerTest, ATmpfsMountIsSeenAndItsUnmountDropsItsCandidates) {
  testing_support::TempDir folder;
  const auto target = folder.path() / "volume";
  std::filesystem::create_directories(target);
  // A trial mount shows whether mounting works here at all; without root it is not even tried. It
  // is detached again before the manager is created, so the manager starts without this volume.
  if (::geteuid() != 0 || ::mount("zvtest", target.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "Mounting a tmpfs needs root; the live mount table is not tested.";
  ::umount2(target.c_str(), MNT_DETACH);
  const auto manager =
      qel::QELMountManager::create(std::make_shared<platform::MountInfoVolumeService>());
  // Polls for up to 100 times 50ms, about five seconds, since a change of the live table is not
  // noticed at a moment the test can know.
  const auto waitFor = [&](bool mounted) {
    for (int i = 0; i < 100; ++i) {
      if (manager->mountItems().contains(target.string()) == mounted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_EQ(::mount("zvtest", target.c_str(), "tmpfs", 0, "size=1m"), 0);
  EXPECT_TRUE(waitFor(true));
  // The expectation above does not end the test when it fails, and `at` would throw for a missing
  // path, so the entry is looked up first.
  if (manager->mountItems().contains(target.string())) {
    EXPECT_TRUE(manager->mountItems().at(target.string()).fixed());
  }
  ASSERT_EQ(::umount2(target.c_str(), 0), 0);
  EXPECT_TRUE(waitFor(false));
  const auto removed = controller->removedPaths();
  // Searches the list instead of comparing all of it, because other volumes of the live system may
  // go away during the test.
  EXPECT_NE(std::find(removed.begin(), removed.end(), target.string()), removed.end());
}

}  // namespace
