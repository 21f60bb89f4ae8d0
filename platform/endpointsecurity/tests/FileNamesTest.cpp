#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/endpointsecurity/linux/FileNames.h"
#include "platform/endpointsecurity/linux/MountTables.h"
#include "platform/files/FileVersion.h"
#include "platform/io/UniqueFd.h"
#include "testing/support/DescriptorLimits.h"
#include "testing/support/RefusedMountCalls.h"
#include "testing/support/ScratchTmpfs.h"
#include "testing/support/TempDir.h"

namespace platform::es {
namespace {

// The status read with the mount's id is fstat's, field by field, for a file, a folder and a
// file changed after it was opened; and the mount's id tells the file opened here as named here.
TEST(FileNamesTest, StatusWithMountIsFstatsAndNamesTheFileHere) {
  const testing_support::TempDir dir("filenames");
  const auto& folder = dir.path();
  const auto file = folder / "program";
  std::ofstream(file) << "#!/bin/sh\n";
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);

  const FileNames names;
  for (const auto& path : {file, folder}) {
    SCOPED_TRACE(path.string());
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    if (path == file) {
      ASSERT_EQ(::chmod(path.c_str(), 0750), 0);  // a new change time
    }
    struct stat expected {};
    ASSERT_EQ(::fstat(fd.get(), &expected), 0);
    struct stat status {};
    std::optional<FileNames::Mount> mount;
    ASSERT_TRUE(FileNames::statusOf(fd.get(), status, mount));
    EXPECT_EQ(FileVersion::of(status), FileVersion::of(expected));
    EXPECT_EQ(status.st_mode, expected.st_mode);
    EXPECT_EQ(status.st_nlink, expected.st_nlink);
    EXPECT_EQ(status.st_uid, expected.st_uid);
    EXPECT_EQ(status.st_gid, expected.st_gid);
    EXPECT_EQ(status.st_blocks, expected.st_blocks);
    EXPECT_EQ(status.st_ctim.tv_nsec, expected.st_ctim.tv_nsec);
    EXPECT_EQ(status.st_mtim.tv_nsec, expected.st_mtim.tv_nsec);
    ASSERT_TRUE(mount.has_value());

    const auto name = names.nameOf(fd.get(), status, names.pathOf(fd.get()), mount);
    EXPECT_EQ(name.kind, FileNames::Name::Kind::Named);
    EXPECT_EQ(name.path, path.string());
    EXPECT_TRUE(name.throughOwnMount);
  }
  struct stat status {};
  std::optional<FileNames::Mount> mount = FileNames::Mount{1, false};
  EXPECT_FALSE(FileNames::statusOf(-1, status, mount));
}

// A process in a mount namespace of its own (its mounts private), which shows the file at `shown`
// in place of another: bind mounts of `file` stacked there until the top one has the mount id
// `id` (the kernel gives the lowest id free), once told to go on; a mount given a higher id
// shows another mount took it first. Ends when the test does.
class OtherNamespace {
 public:
  OtherNamespace(const std::filesystem::path& file, const std::filesystem::path& shown,
                 std::uint64_t id) {
    int up[2], down[2];
    if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      char word = 0;
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::write(up[1], "r", 1) != 1 || ::read(down[0], &word, 1) != 1)
        ::_exit(1);
      bool reached = false;
      for (int attempt = 0; attempt < 10000 && !reached; ++attempt) {
        if (::mount(file.c_str(), shown.c_str(), nullptr, MS_BIND, nullptr) != 0) break;
        struct statx status {};
        if (::statx(AT_FDCWD, shown.c_str(), 0, STATX_MNT_ID, &status) != 0 ||
            status.stx_mnt_id > id)
          break;
        reached = status.stx_mnt_id == id;
      }
      if (::write(up[1], reached ? "y" : "n", 1) != 1) ::_exit(1);
      while (::read(down[0], &word, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    up_.reset(up[0]);
    down_.reset(down[1]);
  }
  ~OtherNamespace() {
    down_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  OtherNamespace(const OtherNamespace&) = delete;
  OtherNamespace& operator=(const OtherNamespace&) = delete;

  // Whether it is in its namespace.
  bool ready() { return answer() == 'r'; }
  // Goes on; whether the top mount at `shown` got the id.
  bool mountsWithTheId() { return ::write(down_.get(), "g", 1) == 1 && answer() == 'y'; }
  // A path here that leads to `path` as the process sees it.
  std::filesystem::path seen(const std::filesystem::path& path) const {
    return "/proc/" + std::to_string(pid_) + "/root" + path.string();
  }

 private:
  char answer() {
    char word = 0;
    return up_ && ::read(up_.get(), &word, 1) == 1 ? word : 0;
  }
  pid_t pid_ = -1;
  UniqueFd up_;
  UniqueFd down_;
};

// A file reached through a mount of another namespace is named as it is here (by its handle),
// never by the path that namespace shows: also through a mount given the id of one this
// namespace had when its table was read (the kernel gives a mount's id again once it is gone),
// and after the table was read without a descriptor left. Named without a descriptor left, it
// cannot be told (no path rule may pass it by). What went wrong, a line each; "skip:" and why
// when it cannot run here. The kernel gives the lowest id free, which another mount on the
// machine may take first: the mounts are made again until the id is given again.
std::string namesThroughAnotherNamespace() {
  auto scratch = testing_support::ScratchTmpfs::mount();
  if (!scratch) return "skip:" + scratch.error();
  const auto dir = (*scratch)->path();
  const auto program = dir / "program";
  const auto shown = dir / "shown";
  std::ofstream(program) << "#!/bin/sh\n";
  std::ofstream(shown) << "#!/bin/sh\n";
  // A mount of this namespace, in its table below, gone before the other namespace mounts.
  const auto gone = dir / "gone";
  std::filesystem::create_directories(gone);
  const auto addScratch = [&](FileNames& names) {
    names.addFileSystem(UniqueFd(::open(dir.c_str(), O_PATH | O_CLOEXEC)).get(), dir);
  };

  constexpr int kAttempts = 200;
  std::unique_ptr<FileNames> held;
  std::unique_ptr<OtherNamespace> other;
  int attempt = 0;
  for (; attempt < kAttempts; ++attempt) {
    other.reset();
    if (::mount("tmpfs", gone.c_str(), "tmpfs", MS_NODEV, "size=64k") != 0)
      return "skip:a tmpfs cannot be mounted";
    const auto goneId = tableMountIdOf(UniqueFd(::open(gone.c_str(), O_PATH | O_CLOEXEC)).get());
    held = std::make_unique<FileNames>();
    addScratch(*held);
    other = std::make_unique<OtherNamespace>(program, shown, goneId.value_or(0));
    if (!goneId || !other->ready() || ::umount2(gone.c_str(), 0) != 0)
      return "the other namespace could not be made\n";
    if (other->mountsWithTheId()) break;
  }
  std::printf("the mount id was given again at attempt %d of %d\n", attempt + 1, kAttempts);
  if (attempt == kAttempts)
    return "skip:the id was not given again in " + std::to_string(kAttempts) + " attempts";
  // Made while no descriptor is left, so that it holds no table open and reads it anew each
  // time: the read made without a descriptor left fails.
  std::unique_ptr<FileNames> unheld;
  {
    const testing_support::LastDescriptors none(0);
    unheld = std::make_unique<FileNames>();
  }
  addScratch(*unheld);
  unheld->refreshOwnMounts();

  enum class Starved { no, readingTheTable, naming };
  const struct Case {
    const char* what;
    std::filesystem::path path;
    Starved starved;
    FileNames::Name::Kind kind;
  } cases[] = {
      {"through its copy of the file system", other->seen(program), Starved::no,
       FileNames::Name::Kind::Named},
      {"through a mount with the id of one of this namespace's", other->seen(shown), Starved::no,
       FileNames::Name::Kind::Named},
      {"once the table was read without a descriptor left", other->seen(program),
       Starved::readingTheTable, FileNames::Name::Kind::Named},
      {"without a descriptor left", other->seen(program), Starved::naming,
       FileNames::Name::Kind::Truncated},
  };
  std::string failures;
  for (const auto& c : cases) {
    auto& names = c.starved == Starved::readingTheTable ? *unheld : *held;
    if (c.starved == Starved::readingTheTable) {
      const testing_support::LastDescriptors none(0);
      names.refreshOwnMounts();
    }
    UniqueFd fd(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0) {
      failures += std::string(c.what) + ": not opened\n";
      continue;
    }
    const auto seen = names.pathOf(fd.get());
    std::optional<testing_support::LastDescriptors> none;
    if (c.starved == Starved::naming) none.emplace(0);
    const auto name = names.nameOf(fd.get(), status, seen);
    none.reset();
    if (name.kind != c.kind || name.throughOwnMount ||
        (c.kind == FileNames::Name::Kind::Named && name.path != program.string()))
      failures += std::string(c.what) + ": named '" + name.path + "' (kind " +
                  std::to_string(static_cast<int>(name.kind)) +
                  (name.throughOwnMount ? ", as through this namespace's mount" : "") + ")\n";
  }
  return failures;
}

TEST(FileNamesTest, AFileReachedThroughAnotherNamespacesMountIsNamedAsItIsHere) {
  const auto failures = namesThroughAnotherNamespace();
  if (failures.starts_with("skip:"))
    GTEST_SKIP() << "file names test skipped: " << failures.substr(5);
  EXPECT_EQ(failures, "");
}

// Where the kernel cannot be asked which namespace a mount is in (before Linux 6.8, or a filter
// refuses the call), this namespace's table is read again once anything was mounted or
// unmounted here since it was last read, before it tells.
TEST(FileNamesTest, WhereTheMountCallsAreRefusedTheTableReadSinceTheLastChangeTells) {
  const auto failures = testing_support::withMountCallsRefused(namesThroughAnotherNamespace);
  if (!failures) GTEST_SKIP() << "file names test skipped: system call filters cannot be set here";
  if (failures->starts_with("skip:"))
    GTEST_SKIP() << "file names test skipped: " << failures->substr(5);
  EXPECT_EQ(*failures, "");
}

}  // namespace
}  // namespace platform::es
