#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Programs written and started the way the launch tests need them.
namespace launch_programs {

inline std::string contentsOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes an executable file, creating its folders.
inline void writeProgram(const std::filesystem::path& file, const std::string& bytes) {
  namespace fs = std::filesystem;
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// Runs a program the way a user's shell would: the launching process is /bin/sh, a child of
// this test that has exec'd, so the agent's own muting does not apply. The exit status.
inline int runFromShell(const std::vector<std::string>& command) {
  std::vector<const char*> argv{"sh", "-c", "exec \"$@\"", "sh"};
  for (const auto& word : command) argv.push_back(word.c_str());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execv("/bin/sh", const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace launch_programs
