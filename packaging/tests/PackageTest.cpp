#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/config/names/Constants.h"
#include "platform/plist/PropertyList.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/Locations.h"
#include "testing/support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// "Key=Value" lines of a unit file, each value under its key, in order.
std::multimap<std::string, std::string> unitEntries(const fs::path& unit) {
  std::multimap<std::string, std::string> entries;
  std::ifstream in(unit);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == ';' || line[0] == '[') continue;
    const auto equals = line.find('=');
    if (equals != std::string::npos)
      entries.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return entries;
}

// The program of a command line, without the prefixes that only change how it is run.
fs::path programOf(const std::string& commandLine) {
  const auto start = commandLine.find_first_not_of("@-:+!");
  std::istringstream words(commandLine.substr(start == std::string::npos ? 0 : start));
  std::string program;
  words >> program;
  return program;
}

std::vector<fs::path> unitFiles(const std::string& extension) {
  std::vector<fs::path> units;
  for (const auto& entry :
       fs::directory_iterator(testing_support::sourceDirectory() / "packaging" / "systemd"))
    if (entry.path().extension() == extension) units.push_back(entry.path());
  return units;
}

// A unit that only asks the service manager to act on another unit runs no program of ours.
constexpr std::string_view kServiceManager = "/bin/systemctl";
bool drivesTheServiceManager(const fs::path& unit) {
  const auto entries = unitEntries(unit);
  const auto start = entries.find("ExecStart");
  return start != entries.end() && programOf(start->second) == kServiceManager;
}

// The units that run one of the agent's programs.
std::vector<fs::path> programUnits() {
  auto units = unitFiles(".service");
  std::erase_if(units, drivesTheServiceManager);
  return units;
}

bool isElfProgram(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  in.read(magic, sizeof magic);
  const auto permissions = fs::status(file).permissions();
  return in &&
         std::string(magic, 4) ==
             "\x7f"
             "ELF" &&
         (permissions & fs::perms::owner_exec) != fs::perms::none;
}

// The libraries an ELF file needs and the folders it looks in first, as readelf lists them.
struct DynamicSection {
  std::vector<std::string> needed;
  std::vector<fs::path> runPaths;
};

std::string bracketed(const std::string& line) {
  const auto open = line.find('[');
  const auto close = line.rfind(']');
  return open == std::string::npos || close == std::string::npos || close < open
             ? std::string()
             : line.substr(open + 1, close - open - 1);
}

DynamicSection dynamicSection(const fs::path& file) {
  DynamicSection section;
  const auto listed = platform::runCommand({"readelf", "--dynamic", "--wide", file.string()});
  EXPECT_TRUE(listed && listed->exitedWith(0)) << file;
  if (!listed) return section;
  std::istringstream lines(listed->standardOutput);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") != std::string::npos) section.needed.push_back(bracketed(line));
    if (line.find("(RUNPATH)") != std::string::npos || line.find("(RPATH)") != std::string::npos) {
      std::istringstream paths(bracketed(line));
      for (std::string path; std::getline(paths, path, ':');) section.runPaths.emplace_back(path);
    }
  }
  return section;
}

// The build's install layout, staged in a temporary folder as a package would lay it out.
class InstallLayoutTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    staging_ = new testing_support::TempDir();
    platform::CommandOptions options;
    options.timeout = std::chrono::seconds(120);
    options.addedEnvironment = {"DESTDIR=" + staging_->path().string()};
    const auto installed = platform::runCommand(
        {ZV_CMAKE_COMMAND, "--install", testing_support::buildDirectory().string()}, options);
    ASSERT_TRUE(installed && installed->exitedWith(0))
        << (installed ? installed->standardOutput + installed->standardError : installed.error());
  }
  static void TearDownTestSuite() {
    delete staging_;
    staging_ = nullptr;
  }

  static fs::path staged(const fs::path& logicalPath) {
    return staging_->path() / logicalPath.relative_path();
  }

  static testing_support::TempDir* staging_;
};

testing_support::TempDir* InstallLayoutTest::staging_ = nullptr;

}  // namespace

// A unit that starts a program the installation never put there leaves the agent without that
// daemon on every real machine.
TEST_F(InstallLayoutTest, EveryServiceStartsAnInstalledAgentProgram) {
  const auto services = programUnits();
  ASSERT_FALSE(services.empty());
  for (const auto& unit : services) {
    SCOPED_TRACE(unit.filename().string());
    const auto entries = unitEntries(unit);
    ASSERT_EQ(entries.count("ExecStart"), 1u);
    const auto program = programOf(entries.find("ExecStart")->second);
    // The daemons lie in the install folder, the enforcement service in its bundle folder there.
    const auto folder = program.parent_path();
    EXPECT_TRUE(folder == fs::path(platform::SystemRoot::kInstallFolder) ||
                folder == fs::path(zv::Constants::Directory::systemExtensionPath()))
        << folder;
    EXPECT_TRUE(isElfProgram(staged(program))) << staged(program);
    // The installed agents are reported from the information beside each program.
    const auto info =
        platform::readPropertyListFile(staged(program).string() + "-Info.plist", 1 << 20);
    ASSERT_TRUE(info) << info.error();
    const auto* dictionary = info->as<platform::PlistValue::Dictionary>();
    ASSERT_NE(dictionary, nullptr);
    const auto executable = dictionary->find("CFBundleExecutable");
    ASSERT_NE(executable, dictionary->end());
    EXPECT_EQ(*executable->second.as<std::string>(), program.filename().string());
  }
}

// A daemon that keeps running serves connections of every user: under the default limit of 1,024
// descriptors a burst of connections would stall its listeners and its own work alike.
TEST(UnitFileTest, EveryLastingServiceMayOpenMoreThanTheDefaultDescriptors) {
  for (const auto& unit : unitFiles(".service")) {
    SCOPED_TRACE(unit.filename().string());
    const auto entries = unitEntries(unit);
    const auto type = entries.find("Type");
    if (type != entries.end() && type->second == "oneshot") continue;
    ASSERT_EQ(entries.count("LimitNOFILE"), 1u);
    const auto limit = entries.find("LimitNOFILE")->second;
    EXPECT_TRUE(limit == "infinity" || std::stoul(limit) > 1024u) << limit;
  }
}

// While the enforcement service is down the kernel lets every launch through: the service
// manager starts it again at once after any end, and never gives up on it.
TEST(UnitFileTest, TheEnforcementServiceIsRestartedAtOnceWhateverEndedIt) {
  const auto entries =
      unitEntries(testing_support::sourceDirectory() / "packaging" / "systemd" / "qeld.service");
  ASSERT_EQ(entries.count("Restart"), 1u);
  EXPECT_EQ(entries.find("Restart")->second, "always");
  ASSERT_EQ(entries.count("RestartSec"), 1u);
  // A time span as systemd writes it: seconds, or a number with "ms" or "s".
  const auto pause = entries.find("RestartSec")->second;
  std::size_t digits = 0;
  const auto number = std::stod(pause, &digits);
  const auto unit = pause.substr(digits);
  ASSERT_TRUE(unit.empty() || unit == "s" || unit == "ms") << pause;
  EXPECT_LE(unit == "ms" ? number / 1000 : number, 0.5) << pause;
  ASSERT_EQ(entries.count("StartLimitIntervalSec"), 1u);
  EXPECT_EQ(entries.find("StartLimitIntervalSec")->second, "0");
}

// An installed daemon that cannot load the agent's own libraries never starts: each library of
// the agent that it needs, and each one those need, is found in the installation through the
// run paths, which name the installation and never the build folder.
TEST_F(InstallLayoutTest, EveryServiceProgramFindsTheAgentLibrariesItNeedsInTheInstallation) {
  for (const auto& unit : programUnits()) {
    SCOPED_TRACE(unit.filename().string());
    std::vector<fs::path> pending{programOf(unitEntries(unit).find("ExecStart")->second)};
    std::set<fs::path> seen;
    while (!pending.empty()) {
      const auto file = pending.back();
      pending.pop_back();
      if (!seen.insert(file).second) continue;
      const auto section = dynamicSection(staged(file));
      for (const auto& runPath : section.runPaths)
        EXPECT_EQ(runPath.string().rfind(std::string(platform::SystemRoot::kInstallFolder), 0), 0u)
            << file << " looks in " << runPath;
      for (const auto& library : section.needed) {
        if (!library.starts_with("libQel")) continue;
        const auto found = std::find_if(
            section.runPaths.begin(), section.runPaths.end(),
            [&](const fs::path& folder) { return fs::is_regular_file(staged(folder / library)); });
        ASSERT_NE(found, section.runPaths.end()) << file << " cannot find " << library;
        pending.push_back(*found / library);
      }
    }
    EXPECT_GT(seen.size(), 1u) << "the daemon links the agent's libraries";
  }
}

TEST_F(InstallLayoutTest, EveryTriggerStartsAUnitThatIsInstalled) {
  auto triggers = unitFiles(".path");
  const auto timers = unitFiles(".timer");
  triggers.insert(triggers.end(), timers.begin(), timers.end());
  ASSERT_FALSE(triggers.empty());
  for (const auto& unit : triggers) {
    SCOPED_TRACE(unit.filename().string());
    const auto entries = unitEntries(unit);
    ASSERT_EQ(entries.count("Unit"), 1u);
    EXPECT_TRUE(fs::is_regular_file(staged(ZV_SYSTEMD_UNIT_FOLDER) / entries.find("Unit")->second));
    EXPECT_TRUE(fs::is_regular_file(staged(ZV_SYSTEMD_UNIT_FOLDER) / unit.filename()));
  }
}

// A unit that drives the service manager acts only on the agent's own installed units.
TEST_F(InstallLayoutTest, ServiceManagerUnitsActOnInstalledUnits) {
  for (const auto& unit : unitFiles(".service")) {
    if (!drivesTheServiceManager(unit)) continue;
    SCOPED_TRACE(unit.filename().string());
    std::istringstream words(unitEntries(unit).find("ExecStart")->second);
    std::string word, last;
    while (words >> word) last = word;
    EXPECT_TRUE(last.ends_with(".service") && last.starts_with("zv")) << last;
    EXPECT_TRUE(fs::is_regular_file(staged(ZV_SYSTEMD_UNIT_FOLDER) / last));
  }
}

// The core daemon makes its certificate with the installed configuration, and events are signed
// by the tool in the agent directory.
TEST_F(InstallLayoutTest, TheAgentDirectoryHoldsTheSigningToolAndTheCertificateConfiguration) {
  const fs::path agentDirectory(zv::Constants::Directory::defaultAgentDirectoryPath);
  EXPECT_TRUE(isElfProgram(staged(agentDirectory / "zvxmlsectool")));
  EXPECT_TRUE(fs::is_regular_file(staged(agentDirectory / "Certificates" / "openssl_self.conf")));
}
