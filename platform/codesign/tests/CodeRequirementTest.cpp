#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "platform/codesign/CodeObject.h"
#include "platform/codesign/CodeRequirement.h"
#include "testing/support/TestRoot.h"

namespace {

using Code = platform::CodeSignError::Code;

// The failure's code, or nothing when the check passed.
std::optional<Code> failure(const std::expected<void, platform::CodeSignError>& result) {
  if (result) return std::nullopt;
  return result.error().code;
}

// A program that runs until killed, started from a given file.
class Sleeper {
 public:
  explicit Sleeper(const std::filesystem::path& program, std::vector<std::string> environment = {},
                   bool traced = false) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (traced) ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      std::vector<char*> envp;
      for (auto& entry : environment) envp.push_back(entry.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("30"), nullptr};
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
    if (traced) {
      int status = 0;
      ::waitpid(pid_, &status, 0);  // stopped at its exec
    } else {
      // Until the exec is done, the child still runs this test's program; once it sleeps, its
      // new environment is in place too.
      for (int tries = 0; tries < 400 && !asleepIn(program); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  platform::PeerCredentials peer() const { return {pid_, 0, 0, nullptr}; }

 private:
  bool asleepIn(const std::filesystem::path& program) const {
    std::error_code error;
    if (std::filesystem::read_symlink(path("exe"), error) != program) return false;
    std::ifstream stat(path("stat"));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
  }
  std::filesystem::path path(const char* entry) const {
    return std::filesystem::path("/proc") / std::to_string(pid_) / entry;
  }
  pid_t pid_ = -1;
};

class CodeRequirementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the caller check trusts only root-owned programs";
  }

  std::filesystem::path install(const std::filesystem::path& target, mode_t mode = 0755) {
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file("/bin/sleep", target,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(target.c_str(), mode);
    return target;
  }

  void trust(const std::string& text, mode_t mode = 0644) {
    const auto file = root / platform::CodeRequirement::kTrustedProgramsFile;
    testing_support::writeFile(file, text);
    ::chmod(file.c_str(), mode);
  }

  std::expected<void, platform::CodeSignError> check(
      const Sleeper& sleeper,
      const platform::CodeRequirement& requirement = platform::CodeRequirement::agentProgram()) {
    auto code = platform::CodeObject::forPeer(sleeper.peer());
    if (!code) return std::unexpected(code.error());
    return requirement.check(*code);
  }

  testing_support::TestRoot root;
  testing_support::TempDir outside;
};

TEST_F(CodeRequirementTest, SelfIsSeenAsTheKernelRunsIt) {
  auto self = platform::CodeObject::forSelf();
  ASSERT_TRUE(self);
  EXPECT_EQ(self->executable(), std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(self->pid(), ::getpid());
  EXPECT_FALSE(self->executableHidden());
}

TEST_F(CodeRequirementTest, InstalledAndListedProgramsMeetTheAgentRequirement) {
  Sleeper installed(install(root / "usr/local/velmora/agent/bin/zvsleep"));
  EXPECT_TRUE(check(installed));
  const auto listed = install(outside / "zvsleep");
  Sleeper other(listed);
  EXPECT_EQ(failure(check(other)), Code::requirementNotMet);
  trust("# test programs\n\n  " + listed.string() + "  \n");
  EXPECT_TRUE(check(other));
}

TEST_F(CodeRequirementTest, ProgramsOthersCanChangeAreRefused) {
  Sleeper groupWritable(install(root / "usr/local/velmora/agent/zvsleep", 0775));
  EXPECT_EQ(failure(check(groupWritable)), Code::requirementNotMet);
  const auto folder = root / "usr/local/velmora/agent/open";
  const auto inOpenFolder = install(folder / "zvsleep");
  ::chmod(folder.c_str(), 0777);
  Sleeper inside(inOpenFolder);
  EXPECT_EQ(failure(check(inside)), Code::requirementNotMet);
}

TEST_F(CodeRequirementTest, ProgramReplacedAfterStartIsRefused) {
  const auto program = install(root / "usr/local/velmora/agent/zvsleep");
  Sleeper running(program);
  const auto replacement = install(root / "usr/local/velmora/agent/zvsleep.new");
  std::filesystem::rename(replacement, program);
  EXPECT_EQ(failure(check(running)), Code::executableReplaced);
}

TEST_F(CodeRequirementTest, UnsafeOrMalformedTrustedListMakesTheRequirementUnusable) {
  Sleeper installed(install(root / "usr/local/velmora/agent/zvsleep"));
  trust("/usr/bin/true\n", 0666);
  EXPECT_EQ(failure(check(installed)), Code::requirementUnusable);
  trust("relative/program\n");
  EXPECT_EQ(failure(check(installed)), Code::requirementUnusable);
  EXPECT_TRUE(check(installed,
                    platform::CodeRequirement::program(root / "usr/local/velmora/agent/zvsleep")))
      << "a requirement that names its programs does not read the list";
}

TEST_F(CodeRequirementTest, LoaderInjectionAndTracingAreRefused) {
  const auto program = install(root / "usr/local/velmora/agent/zvsleep");
  Sleeper injected(program, {"LD_PRELOAD=libc.so.6"});
  EXPECT_EQ(failure(check(injected)), Code::loaderInjection);
  Sleeper traced(program, {}, true);
  EXPECT_EQ(failure(check(traced)), Code::processTraced);
}

TEST_F(CodeRequirementTest, PinnedUidAndNamedPrograms) {
  const auto program = install(root / "usr/local/velmora/agent/zvsleep");
  Sleeper running(program);
  EXPECT_TRUE(check(running, platform::CodeRequirement::agentProgram().withUid(0)));
  EXPECT_EQ(failure(check(running, platform::CodeRequirement::agentProgram().withUid(65534))),
            Code::requirementNotMet);
  EXPECT_EQ(failure(check(running, platform::CodeRequirement::program("/usr/bin/sudo"))),
            Code::requirementNotMet);
  EXPECT_EQ(platform::CodeRequirement::program("/usr/bin/sudo").withUid(0).text(),
            "program \"/usr/bin/sudo\", uid 0");
}

TEST_F(CodeRequirementTest, ExitedPeerIsGone) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  auto code = platform::CodeObject::forPeer({child, 0, 0, nullptr});
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().code, Code::processGone);
}

}  // namespace
