#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/endpointsecurity/linux/ExecStage.h"
#include "platform/endpointsecurity/linux/SystemLoaders.h"
#include "testing/support/TempDir.h"

namespace platform::es {
namespace {

// Stacks as this kernel shows them for a thread waiting on a launch's answer.
constexpr const char* kOpensProgram =
    "[<0>] fanotify_handle_event+0xc54/0x1c40\n"
    "[<0>] fsnotify+0x519/0xfd0\n"
    "[<0>] do_dentry_open+0x166/0x440\n"
    "[<0>] path_openat+0x37a/0x13d0\n"
    "[<0>] do_open_execat+0x5d/0x120\n"
    "[<0>] alloc_bprm+0x20/0x220\n"
    "[<0>] do_execveat_common.isra.0+0xa9/0x1e0\n"
    "[<0>] __x64_sys_execve+0x34/0x50\n"
    "[<0>] do_syscall_64+0x71/0x290\n";
constexpr const char* kOpensLoader =
    "[<0>] fanotify_handle_event+0xc54/0x1c40\n"
    "[<0>] do_open_execat+0x5d/0x120\n"
    "[<0>] open_exec+0x26/0x60\n"
    "[<0>] load_elf_binary+0x20d/0x1930\n"
    "[<0>] bprm_execve+0x2ff/0x5b0\n"
    "[<0>] do_execveat_common.isra.0+0x1d4/0x1e0\n"
    "[<0>] __x64_sys_execve+0x34/0x50\n";

TEST(ExecStageTest, TheKernelsStackTellsAProgramsLoaderFromANewExec) {
  const struct Case {
    const char* what;
    std::string stack;
    ExecStage stage;
  } cases[] = {
      {"a new exec opening its program", kOpensProgram, ExecStage::OpensProgram},
      {"the ELF loader opening the program's loader", kOpensLoader, ExecStage::OpensProgramLoader},
      // A script's interpreter is opened by the script loader: a launch of its own.
      {"a script's interpreter",
       "[<0>] do_open_execat+0x5d/0x120\n[<0>] open_exec+0x26/0x60\n"
       "[<0>] load_script+0x1d1/0x220\n[<0>] bprm_execve+0x2ff/0x5b0\n",
       ExecStage::OpensProgram},
      {"no exec", "[<0>] hrtimer_nanosleep+0xc4/0x140\n[<0>] do_syscall_64+0x71/0x290\n",
       ExecStage::NotInExec},
      {"nothing shown", "", ExecStage::NotInExec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(execStageOfStack(c.stack), c.stage);
  }
  if (!kernelStacksReadable()) GTEST_SKIP() << "This kernel shows no stacks to this process";
  EXPECT_EQ(execStageOfProcess(::getpid()), ExecStage::NotInExec);
}

// A system loader is a file at one of the loader names that only root can change; naming one
// makes no other file a loader.
TEST(SystemLoadersTest, OnlyFilesAtLoaderNamesThatOnlyRootChangesAreLoaders) {
  if (::geteuid() != 0) GTEST_SKIP() << "Loaders are root's files: the test needs root";
  testing_support::TempDir dir;
  const auto loader = dir / "ld.so";
  const auto writable = dir / "ld-writable.so";
  const auto elsewhere = dir / "other.so";
  for (const auto& file : {loader, writable, elsewhere}) {
    testing_support::writeFile(file,
                               "\x7f"
                               "ELF");
    ::chmod(file.c_str(), 0755);
  }
  ::chmod(writable.c_str(), 0777);
  std::filesystem::create_symlink(loader, dir / "ld-link.so");
  SystemLoaders loaders({loader.string(), writable.string(), (dir / "ld-link.so").string()});
  struct stat found {};
  ASSERT_EQ(::stat(loader.c_str(), &found), 0);
  const SystemLoaders::Identity identity{found.st_dev, found.st_ino};
  EXPECT_EQ(loaders.loaderNamed(loader.string()), identity);
  EXPECT_EQ(loaders.loaderNamed((dir / "ld-link.so").string()), identity);
  EXPECT_FALSE(loaders.loaderNamed(writable.string()));
  EXPECT_FALSE(loaders.loaderNamed(elsewhere.string()));
  // A loader given to a user is no loader any more.
  ASSERT_EQ(::chown(loader.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(loaders.loaderNamed(loader.string()));
  ASSERT_EQ(::chown(loader.c_str(), 0, 0), 0);
  EXPECT_EQ(loaders.loaderNamed(loader.string()), identity);
  // Replaced by a file of a user's.
  const auto replaced = dir / "ld.so.new";
  testing_support::writeFile(replaced,
                             "\x7f"
                             "ELF");
  ::chown(replaced.c_str(), 65534, 65534);
  std::filesystem::rename(replaced, loader);
  EXPECT_FALSE(loaders.loaderNamed(loader.string()));
}

}  // namespace
}  // namespace platform::es
