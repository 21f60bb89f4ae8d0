// A program for the tests of what a set-group-id program starts: it starts cp twice, through the
// command runner and as a detached program, each copying its own /proc status (with the "Gid:"
// line: real, effective, saved and file-system group) into a file of the folder given, and prints
// its own "Gid:" line. Not a shell: a shell gives up a set-id group by itself. Arguments:
// <folder>.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process/CommandRunner.h"
#include "platform/process/DetachedProgram.h"

namespace {

std::string ownGroups() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Gid:")) return line;
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::filesystem::path folder = argv[1];
  const auto ran =
      platform::runCommand({"/usr/bin/cp", "/proc/self/status", (folder / "runner").string()});
  if (!ran || !ran->exitedWith(0)) std::printf("the command runner's program failed\n");
  const int copy = ::open("/usr/bin/cp", O_RDONLY | O_CLOEXEC);
  const auto detached = platform::startDetachedProgram(
      copy, "/usr/bin/cp", {"/proc/self/status", (folder / "detached").string()});
  if (!detached) std::printf("the detached program failed\n");
  // Its file is complete once the reaper has collected it.
  for (int i = 0; detached && i < 3000 && ::kill(*detached, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("%s\n", ownGroups().c_str());
  return 0;
}
