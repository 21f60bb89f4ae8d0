#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/endpointsecurity/linux/FileNames.h"
#include "platform/files/FileVersion.h"
#include "platform/io/UniqueFd.h"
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
    std::optional<int> mount;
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
  std::optional<int> mount = 1;
  EXPECT_FALSE(FileNames::statusOf(-1, status, mount));
}

}  // namespace
}  // namespace platform::es
