#include <gtest/gtest.h>
#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/config/names/Constants.h"
#include "base/config/settings/RawConfig.h"
#include "platform/plist/PropertyList.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/FileSystemLayout.h"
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

std::vector<fs::path> unitFiles(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> units;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == extension) units.push_back(entry.path());
  std::sort(units.begin(), units.end());
  return units;
}

std::vector<fs::path> sourceUnits(const std::string& extension) {
  return unitFiles(testing_support::sourceDirectory() / "packaging" / "systemd", extension);
}

std::vector<std::string> valuesOf(const std::multimap<std::string, std::string>& entries,
                                  const std::string& key) {
  std::vector<std::string> values;
  for (auto [at, end] = entries.equal_range(key); at != end; ++at) {
    std::istringstream words(at->second);
    for (std::string word; words >> word;) values.push_back(word);
  }
  return values;
}

// A unit that only asks the service manager to act on another unit runs no program of ours.
constexpr std::string_view kServiceManager = "/bin/systemctl";
bool drivesTheServiceManager(const fs::path& unit) {
  const auto entries = unitEntries(unit);
  const auto start = entries.find("ExecStart");
  return start != entries.end() && programOf(start->second) == kServiceManager;
}

bool isElf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char magic[4] = {};
  in.read(magic, sizeof magic);
  return in && std::string(magic, 4) ==
                   "\x7f"
                   "ELF";
}

bool isElfProgram(const fs::path& file) {
  return isElf(file) && (fs::status(file).permissions() & fs::perms::owner_exec) != fs::perms::none;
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

// The agent's two Debian packages, built from the build folder by the package_build test (cpack)
// and unpacked with dpkg-deb -x (never installed: their maintainer scripts would run): the agent
// alone, as a machine without a desktop has it, and both, as a desktop has them.
class PackageTest : public ::testing::Test {
 protected:
  enum class Tree { agentAlone, both };

  // The packages the package_build test made, unpacked into a scratch folder of this process.
  // A failure here fails every test (a failed suite set-up would only skip them).
  static void SetUpTestSuite() {
    scratch_ = new testing_support::TempDir("zvpackage");
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(ZV_TEST_PACKAGE_FOLDER, error)) {
      if (entry.path().extension() != ".deb") continue;
      const auto name = field(entry.path(), "Package");
      if (name == ZV_AGENT_PACKAGE) agent_ = new fs::path(entry.path());
      if (name == ZV_DESKTOP_PACKAGE) desktop_ = new fs::path(entry.path());
    }
    if (!agent_ || !desktop_) return;
    for (const auto& [package, folder] :
         {std::pair{agent_, "agent"}, std::pair{agent_, "both"}, std::pair{desktop_, "both"}}) {
      const auto unpacked = platform::runCommand(
          {"dpkg-deb", "-x", package->string(), (scratch_->path() / folder).string()});
      if ((!unpacked || !unpacked->exitedWith(0)) && !unpackFailure_)
        unpackFailure_ = new std::string(unpacked ? unpacked->standardError : unpacked.error());
    }
  }
  void SetUp() override {
    ASSERT_NE(agent_, nullptr) << "the package_build test made no " << ZV_AGENT_PACKAGE
                               << " package in " << ZV_TEST_PACKAGE_FOLDER;
    ASSERT_NE(desktop_, nullptr) << "the package_build test made no " << ZV_DESKTOP_PACKAGE
                                 << " package in " << ZV_TEST_PACKAGE_FOLDER;
    ASSERT_EQ(unpackFailure_, nullptr) << *unpackFailure_;
  }
  static void TearDownTestSuite() {
    delete agent_;
    agent_ = nullptr;
    delete desktop_;
    desktop_ = nullptr;
    delete scratch_;
    scratch_ = nullptr;
  }

  // A field of a package's control file, without its line end.
  static std::string field(const fs::path& package, const std::string& name) {
    const auto read = platform::runCommand({"dpkg-deb", "--field", package.string(), name});
    if (!read || !read->exitedWith(0)) return {};
    auto value = read->standardOutput;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }

  // Where a file of the packages lands, by its path on the machine.
  static fs::path unpacked(const fs::path& onMachine, Tree tree = Tree::both) {
    return scratch_->path() / (tree == Tree::both ? "both" : "agent") / onMachine.relative_path();
  }
  // The same by the agent's logical path.
  static fs::path staged(const fs::path& logicalPath, Tree tree = Tree::both) {
    return unpacked(platform::FileSystemLayout::onLinux(logicalPath), tree);
  }
  // The units are the agent package's.
  static std::vector<fs::path> packagedUnits(const std::string& extension) {
    return unitFiles(unpacked(ZV_SYSTEMD_UNIT_FOLDER, Tree::agentAlone), extension);
  }
  // The packaged services that run one of the agent's programs, not the service manager.
  static std::vector<fs::path> programUnits() {
    auto units = packagedUnits(".service");
    std::erase_if(units, drivesTheServiceManager);
    return units;
  }

  // Each library of the agent that the program needs, and each one those need, is found in the
  // installation through the run paths, which name the installation and never the build folder.
  static void expectAgentLibrariesFound(const fs::path& program, Tree tree) {
    std::vector<fs::path> pending{program};
    std::set<fs::path> seen;
    while (!pending.empty()) {
      const auto file = pending.back();
      pending.pop_back();
      if (!seen.insert(file).second) continue;
      const auto section = dynamicSection(unpacked(file, tree));
      const auto installFolder =
          platform::FileSystemLayout::onLinux(platform::SystemRoot::kInstallFolder).string();
      for (const auto& runPath : section.runPaths)
        EXPECT_EQ(runPath.string().rfind(installFolder, 0), 0u) << file << " looks in " << runPath;
      for (const auto& library : section.needed) {
        if (!library.starts_with("libQel") && !library.starts_with("libTrelvan") &&
            !library.starts_with("libWrenfield") && !library.starts_with("libDravik"))
          continue;
        const auto found = std::find_if(
            section.runPaths.begin(), section.runPaths.end(), [&](const fs::path& folder) {
              return fs::is_regular_file(unpacked(folder / library, tree));
            });
        ASSERT_NE(found, section.runPaths.end()) << file << " cannot find " << library;
        pending.push_back(*found / library);
      }
    }
    EXPECT_GT(seen.size(), 1u) << program << " links the agent's libraries";
  }

  static testing_support::TempDir* scratch_;
  static fs::path* agent_;
  static fs::path* desktop_;
  static std::string* unpackFailure_;
};

testing_support::TempDir* PackageTest::scratch_ = nullptr;
fs::path* PackageTest::agent_ = nullptr;
fs::path* PackageTest::desktop_ = nullptr;
std::string* PackageTest::unpackFailure_ = nullptr;

}  // namespace

// A unit that starts a program the installation never put there leaves the agent without that
// daemon on every real machine.
TEST_F(PackageTest, EveryServiceStartsAnInstalledAgentProgram) {
  EXPECT_EQ(packagedUnits(".service").size(), sourceUnits(".service").size());
  const auto services = programUnits();
  ASSERT_FALSE(services.empty());
  for (const auto& unit : services) {
    SCOPED_TRACE(unit.filename().string());
    const auto entries = unitEntries(unit);
    ASSERT_EQ(entries.count("ExecStart"), 1u);
    const auto program = programOf(entries.find("ExecStart")->second);
    // The daemons lie in the install folder, the enforcement service in its bundle folder there.
    const auto folder = program.parent_path();
    EXPECT_TRUE(
        folder == platform::FileSystemLayout::onLinux(platform::SystemRoot::kInstallFolder) ||
        folder ==
            platform::FileSystemLayout::onLinux(zv::Constants::Directory::systemExtensionPath()))
        << folder;
    EXPECT_TRUE(isElfProgram(unpacked(program, Tree::agentAlone))) << program;
    // The installed agents are reported from the information beside each program.
    const auto info = platform::readPropertyListFile(
        unpacked(program, Tree::agentAlone).string() + "-Info.plist", 1 << 20);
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
  for (const auto& unit : sourceUnits(".service")) {
    SCOPED_TRACE(unit.filename().string());
    const auto entries = unitEntries(unit);
    const auto type = entries.find("Type");
    if (type != entries.end() && type->second == "oneshot") continue;
    ASSERT_EQ(entries.count("LimitNOFILE"), 1u);
    const auto limit = entries.find("LimitNOFILE")->second;
    EXPECT_TRUE(limit == "infinity" || std::stoul(limit) > 1024u) << limit;
  }
}

// The enforcement service raises its launch threads to user-interactive priority: without the
// capability they would run behind every busy process of the machine.
TEST(UnitFileTest, TheEnforcementServiceMayRaiseItsLaunchThreadsToUserInteractivePriority) {
  const auto units = sourceUnits(".service");
  const auto qeld = std::find_if(units.begin(), units.end(), [](const auto& unit) {
    return unit.filename() == "qeld.service";
  });
  ASSERT_NE(qeld, units.end());
  const auto entries = unitEntries(*qeld);
  ASSERT_EQ(entries.count("CapabilityBoundingSet"), 1u);
  std::istringstream capabilities(entries.find("CapabilityBoundingSet")->second);
  const std::set<std::string> held{std::istream_iterator<std::string>(capabilities), {}};
  EXPECT_TRUE(held.contains("CAP_SYS_NICE"));
}

// A daemon's caller check reads a caller's mapped files through /proc/<pid>/map_files, which the
// kernel opens only with CAP_SYS_ADMIN or CAP_CHECKPOINT_RESTORE: without either, every caller
// that still runs a library a package upgrade replaced is refused.
TEST(UnitFileTest, EveryDaemonThatChecksItsCallersMayReadTheFilesTheyMapped) {
  const std::set<std::string> checksCallers{"qeld.service",
                                            "zvcored.service",
                                            "zvauthhost.service",
                                            "zvlocalsecurityd.service",
                                            "zveventprocessord.service",
                                            "zvfileinventoryd.service"};
  std::set<std::string> seen;
  for (const auto& unit : sourceUnits(".service")) {
    const auto name = unit.filename().string();
    if (!checksCallers.contains(name)) continue;
    SCOPED_TRACE(name);
    seen.insert(name);
    const auto entries = unitEntries(unit);
    ASSERT_LE(entries.count("CapabilityBoundingSet"), 1u);
    // No bounding set keeps every capability.
    const auto found = entries.find("CapabilityBoundingSet");
    const auto value = found == entries.end() ? std::string("~") : found->second;
    const bool excluding = !value.empty() && value.front() == '~';
    std::istringstream words(excluding ? value.substr(1) : value);
    const std::set<std::string> named{std::istream_iterator<std::string>(words), {}};
    const auto holds = [&](const char* capability) {
      return named.contains(capability) != excluding;
    };
    EXPECT_TRUE(holds("CAP_CHECKPOINT_RESTORE") || holds("CAP_SYS_ADMIN")) << value;
  }
  EXPECT_EQ(seen, checksCallers);
}

// A unit the package installs but its scripts never enable leaves its daemon off on every
// machine; one they never stop or forget outlives the package.
TEST(UnitFileTest, TheMaintainerScriptsEnableStopAndForgetEveryInstallableUnit) {
  const auto scripts = testing_support::sourceDirectory() / "packaging" / "debian";
  const auto wordsOf = [&](const char* script) {
    std::ifstream in(scripts / script);
    std::set<std::string> words;
    for (std::string word; in >> word;) {
      std::erase_if(word, [](char c) { return c == '"' || c == '\\'; });
      if (const auto equals = word.find('='); equals != std::string::npos)
        word.erase(0, equals + 1);
      words.insert(word);
    }
    return words;
  };
  const auto postinst = wordsOf("postinst");
  const auto prerm = wordsOf("prerm");
  const auto postrm = wordsOf("postrm");
  for (const auto* extension : {".service", ".path", ".timer"})
    for (const auto& unit : sourceUnits(extension)) {
      if (unitEntries(unit).count("WantedBy") == 0) continue;
      const auto name = unit.filename().string();
      EXPECT_TRUE(postinst.contains(name)) << name << " is never enabled";
      EXPECT_TRUE(prerm.contains(name)) << name << " is never stopped";
      EXPECT_TRUE(postrm.contains(name)) << name << " is never forgotten";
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
  // But settings it cannot use end it with a status of its own, which only fails again.
  EXPECT_EQ(valuesOf(entries, "RestartPreventExitStatus"),
            std::vector<std::string>{std::to_string(EX_CONFIG)});
}

// The service manager gives up on a unit started too often (five times in ten seconds by
// default) and leaves it down for good: a few quick restarts by an administrator, or a burst of
// spooled events for the uploader's watch, would end the agent's work until someone noticed.
TEST(UnitFileTest, NoUnitIsGivenUpOnHoweverOftenItIsStarted) {
  // Watches and timers too: their restarts count against the same limit.
  for (const auto* extension : {".service", ".path", ".timer"})
    for (const auto& unit : sourceUnits(extension)) {
      SCOPED_TRACE(unit.filename().string());
      EXPECT_EQ(valuesOf(unitEntries(unit), "StartLimitIntervalSec"),
                std::vector<std::string>{"0"});
    }
  for (const auto& unit : sourceUnits(".path")) {
    SCOPED_TRACE(unit.filename().string());
    EXPECT_EQ(valuesOf(unitEntries(unit), "TriggerLimitIntervalSec"),
              std::vector<std::string>{"0"});
  }
}

// The uploader's pass runs only once the agent configuration names a server: before that it has
// nowhere to send to and would fail at every start of its timer. Its unit's check, run on
// configurations as the agent writes them, passes for a server or an override and for nothing
// else.
TEST(UnitFileTest, TheUploaderRunsOnlyOnceTheConfigurationNamesAServer) {
  const auto entries = unitEntries(testing_support::sourceDirectory() /
                                   "packaging/systemd/zveventuploaderd.service");
  ASSERT_EQ(entries.count("ExecCondition"), 1u);
  const auto check = entries.find("ExecCondition")->second;
  const auto configuration =
      platform::FileSystemLayout::onLinux(zv::Constants::File::agentConfiguration).string();
  const auto at = check.rfind(" " + configuration);
  ASSERT_EQ(at + configuration.size() + 1, check.size()) << check;
  testing_support::TempDir folder;
  const struct {
    const char* name;
    zv::RawConfig configuration;
    bool runs;
  } cases[] = {
      {"a server", {.baseUrl = "https://agents.example.com/"}, true},
      {"an override", {.baseUrlOverride = "https://override.example.com:8443/"}, true},
      {"an install code alone", {.installCode = "ABCD-EFGH-JKLM"}, false},
      {"nothing", {}, false},
  };
  for (const auto& [name, raw, runs] : cases) {
    SCOPED_TRACE(name);
    const auto file = folder / "agentconfiguration.json";
    testing_support::writeFile(file, raw.serialized());
    const auto ran =
        platform::runCommand({"/bin/sh", "-c", check.substr(0, at) + " '" + file.string() + "'"});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exitedWith(0), runs) << testing_support::readFile(file);
  }
  // Nor before the configuration is there at all.
  const auto ran = platform::runCommand(
      {"/bin/sh", "-c", check.substr(0, at) + " '" + (folder / "missing.json").string() + "'"});
  ASSERT_TRUE(ran);
  EXPECT_FALSE(ran->exitedWith(0));
}

// An installed daemon that cannot load the agent's own libraries never starts: each library of
// the agent that it needs, and each one those need, is found in the installation through the
// run paths, which name the installation and never the build folder.
TEST_F(PackageTest, EveryServiceProgramFindsTheAgentLibrariesItNeedsInTheInstallation) {
  for (const auto& unit : programUnits()) {
    SCOPED_TRACE(unit.filename().string());
    expectAgentLibrariesFound(programOf(unitEntries(unit).find("ExecStart")->second),
                              Tree::agentAlone);
  }
}

// Without the user application no held launch is answered at once and no notification shown:
// every desktop session starts it at login, from the install folder where the caller check
// admits it, in its application mode (no request flag).
TEST_F(PackageTest, EveryDesktopSessionStartsTheInstalledUserApplication) {
  const auto entry = unpacked(ZV_AUTOSTART_ENTRY);
  ASSERT_TRUE(fs::is_regular_file(entry)) << entry;
  const auto entries = unitEntries(entry);
  const auto value = [&](const std::string& key) {
    const auto found = entries.find(key);
    return found == entries.end() ? std::string() : found->second;
  };
  EXPECT_EQ(value("Type"), "Application");
  EXPECT_NE(value("Hidden"), "true");
  EXPECT_NE(value("X-GNOME-Autostart-enabled"), "false");
  const auto exec = value("Exec");
  const auto program = programOf(exec);
  EXPECT_EQ(exec, program.string()) << "started with arguments";
  EXPECT_EQ(program.parent_path(),
            platform::FileSystemLayout::onLinux(platform::SystemRoot::kInstallFolder));
  EXPECT_EQ(program.filename(), "Trelvan");
  EXPECT_TRUE(isElfProgram(unpacked(program))) << unpacked(program);
  expectAgentLibrariesFound(program, Tree::both);
  // A file of the package in /etc is the administrator's to change: dpkg keeps it as such.
  const auto conffiles =
      platform::runCommand({"dpkg-deb", "--info", desktop_->string(), "conffiles"});
  ASSERT_TRUE(conffiles && conffiles->exitedWith(0));
  EXPECT_NE(conffiles->standardOutput.find(ZV_AUTOSTART_ENTRY), std::string::npos);
}

// Trelvan opens the self-service window from its own folder; the window's name and version come
// from the information beside it.
TEST_F(PackageTest, TheSelfServiceWindowLiesBesideTheUserApplicationWithItsInformation) {
  const auto program =
      platform::FileSystemLayout::onLinux(platform::SystemRoot::kInstallFolder) / "Wrenfield";
  EXPECT_TRUE(isElfProgram(unpacked(program))) << unpacked(program);
  expectAgentLibrariesFound(program, Tree::both);
  const auto info =
      platform::readPropertyListFile(unpacked(program).string() + "-Info.plist", 1 << 20);
  ASSERT_TRUE(info) << info.error();
  const auto* dictionary = info->as<platform::PlistValue::Dictionary>();
  ASSERT_NE(dictionary, nullptr);
  const auto text = [&](const std::string& key) {
    const auto found = dictionary->find(key);
    return found == dictionary->end() ? std::string() : *found->second.as<std::string>();
  };
  EXPECT_EQ(text("CFBundleName"), "Wrenfield");
  EXPECT_EQ(text("CFBundleShortVersionString"), ZV_PROJECT_VERSION);
}

// The programs that run as users are set-group-id to a group of the agent's own, or the daemons
// refuse them: configuring the agent package makes the group and gives each program that mode
// through dpkg's own overrides, the desktop package's two applications too, which get it from
// dpkg whenever their package puts them there. The script runs here, into the unpacked packages
// (DPKG_ROOT), with stand-ins of the tools it calls, which only write down how they were called.
TEST_F(PackageTest, ConfigurationMakesTheUserProgramsSetGroupIdToTheAgentsGroup) {
  const auto folder = platform::FileSystemLayout::onLinux(platform::SystemRoot::kInstallFolder);
  for (const auto tree : {Tree::agentAlone, Tree::both}) {
    SCOPED_TRACE(tree == Tree::both ? "with the desktop package" : "the agent alone");
    const auto root = unpacked("/", tree);
    testing_support::TempDir tools;
    const auto calls = tools / "calls";
    const auto standIn = [&](const char* name, int status) {
      const auto tool = tools / name;
      testing_support::writeFile(
          tool, "#!/bin/sh\necho \"" + std::string(name) + " $*\" >> '" + calls.string() + "'\n" +
                    (status ? "exit " + std::to_string(status) + "\n" : std::string()));
      fs::permissions(tool, fs::perms::owner_all);
    };
    for (const char* name :
         {"groupadd", "deb-systemd-helper", "deb-systemd-invoke", "systemctl", "systemd-tmpfiles"})
      standIn(name, 0);
    // "--list" finds no override yet; the others succeed.
    testing_support::writeFile(tools / "dpkg-statoverride",
                               "#!/bin/sh\necho \"dpkg-statoverride $*\" >> '" + calls.string() +
                                   "'\n[ \"$3\" != --list ]\n");
    fs::permissions(tools / "dpkg-statoverride", fs::perms::owner_all);
    platform::CommandOptions options;
    options.addedEnvironment = {"PATH=" + tools.path().string() + ":/usr/bin:/bin",
                                "DPKG_ROOT=" + root.string()};
    const auto ran = platform::runCommand(
        {"/bin/sh", (testing_support::sourceDirectory() / "packaging/debian/postinst").string(),
         "configure"},
        options);
    ASSERT_TRUE(ran && ran->exitedWith(0)) << (ran ? ran->standardError : ran.error());
    const auto called = testing_support::readFile(calls);
    EXPECT_NE(called.find("groupadd --prefix " + root.string() + " --system velmora\n"),
              std::string::npos)
        << called;
    for (const char* name : {"Trelvan", "Wrenfield", "zvagentctl"}) {
      SCOPED_TRACE(name);
      // A program there gets its mode at once; one to come, when its package puts it there.
      const bool there = fs::exists(unpacked(folder / name, tree));
      EXPECT_EQ(there, tree == Tree::both || std::string(name) == "zvagentctl");
      EXPECT_TRUE(!there || isElfProgram(unpacked(folder / name, tree)));
      EXPECT_NE(
          called.find("dpkg-statoverride --root " + root.string() + (there ? " --update" : "") +
                      " --add root velmora 2755 " + (folder / name).string() + "\n"),
          std::string::npos)
          << called;
    }
  }
}

TEST_F(PackageTest, EveryTriggerStartsAUnitThatIsInstalledAndWatchesAnAgentFile) {
  auto triggers = packagedUnits(".path");
  const auto timers = packagedUnits(".timer");
  triggers.insert(triggers.end(), timers.begin(), timers.end());
  ASSERT_EQ(triggers.size(), sourceUnits(".path").size() + sourceUnits(".timer").size());
  const auto ready =
      platform::FileSystemLayout::onLinux(zv::Constants::Directory::defaultAgentDirectoryPath) /
      "Transfer" / "Ready";
  // The spool's "Ready" is there from the installation on: the uploader ends with a failure
  // without it, and a watch of a missing folder would wait for its parent.
  const auto tmpfiles = testing_support::readFile(unpacked("/usr/lib/tmpfiles.d/velmora.conf"));
  EXPECT_NE(tmpfiles.find("\nd " + ready.string() + " "), std::string::npos) << tmpfiles;
  for (const auto& unit : triggers) {
    SCOPED_TRACE(unit.filename().string());
    const auto entries = unitEntries(unit);
    ASSERT_EQ(entries.count("Unit"), 1u);
    EXPECT_TRUE(
        fs::is_regular_file(unpacked(ZV_SYSTEMD_UNIT_FOLDER) / entries.find("Unit")->second));
    // The uploader's spool, or the agent configuration the file inventory daemon waits for.
    const auto watched = valuesOf(entries, "PathChanged");
    for (const auto& path : watched)
      EXPECT_TRUE(path == ready ||
                  path == ready.parent_path().parent_path() / "agentconfiguration.json")
          << path;
    // One path a unit: the service manager sets every watch of a unit up again at each change
    // one of them sees that is not its own path's, and drops what the others had not read.
    EXPECT_LE(watched.size(), 1u);
  }
}

// A unit that drives the service manager acts only on the agent's own installed units.
TEST_F(PackageTest, ServiceManagerUnitsActOnInstalledUnits) {
  for (const auto& unit : packagedUnits(".service")) {
    if (!drivesTheServiceManager(unit)) continue;
    SCOPED_TRACE(unit.filename().string());
    std::istringstream words(unitEntries(unit).find("ExecStart")->second);
    std::string word, last;
    while (words >> word) last = word;
    EXPECT_TRUE(last.ends_with(".service") && last.starts_with("zv")) << last;
    EXPECT_TRUE(fs::is_regular_file(staged(ZV_SYSTEMD_UNIT_FOLDER) / last));
  }
}

// The core daemon makes its certificate with the installed configuration, events are signed by
// the tool the agent directory names, and the administrator's diagnostic is on the path.
TEST_F(PackageTest, TheAgentFilesLieWhereTheLayoutSays) {
  const fs::path agentDirectory(zv::Constants::Directory::defaultAgentDirectoryPath);
  constexpr auto agent = Tree::agentAlone;
  EXPECT_TRUE(isElfProgram(staged(agentDirectory / "zvxmlsectool", agent)));
  EXPECT_TRUE(
      fs::is_regular_file(staged(agentDirectory / "Certificates" / "openssl_self.conf", agent)));
  EXPECT_TRUE(isElfProgram(unpacked("/usr/sbin/qelpolicy", agent)));
  // "zvagentctl start" reads the core daemon's label from its job file.
  const auto job =
      platform::readPropertyListFile(staged(zv::Constants::ZVCore::launchdPlist(), agent), 1 << 20);
  ASSERT_TRUE(job) << job.error();
  const auto* label = job->find("Label");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(*label->as<std::string>(), zv::Constants::ZVCore::daemonName);
  // Every folder the units write is made, with its mode, by the package's tmpfiles entry: a
  // sandbox of a read-only system leaves a folder missing at the unit's start unwritable.
  const auto tmpfiles =
      testing_support::readFile(unpacked("/usr/lib/tmpfiles.d/velmora.conf", agent));
  for (const auto& unit : packagedUnits(".service"))
    for (auto folder : valuesOf(unitEntries(unit), "ReadWritePaths")) {
      if (folder.starts_with("-")) folder.erase(0, 1);
      EXPECT_NE(tmpfiles.find("d " + folder + " "), std::string::npos)
          << unit.filename() << " writes " << folder << ", which nothing makes";
    }
  // The event processor opens the event database at its start, on a fresh install too.
  const auto events =
      platform::FileSystemLayout::onLinux(zv::Constants::File::eventsDatabase).parent_path();
  EXPECT_NE(tmpfiles.find("d " + events.string() + " "), std::string::npos) << events;
  // Nothing of the packages lies in /usr/local or a top-level /Library.
  for (const auto* folder : {"/usr/local", "/Library"})
    EXPECT_FALSE(fs::exists(unpacked(folder))) << folder;
  // Its dependencies were computed from the libraries the programs link.
  const auto depends = field(*agent_, "Depends");
  for (const auto* library : {"libc6", "libssl3", "libsqlite3-0", "openssl", "passwd"})
    EXPECT_NE(depends.find(library), std::string::npos) << depends;
}

// A machine without a desktop takes the agent package alone: none of its programs, the
// authorization plug-in and its host among them, links a desktop toolkit, and nothing it depends
// on is one. The desktop package holds the two applications and what only they link, over the
// agent package of its own build.
TEST_F(PackageTest, TheAgentPackageNeedsNoDesktopToolkit) {
  const auto depends = field(*agent_, "Depends");
  EXPECT_EQ(depends.find("libqt"), std::string::npos) << depends;
  std::size_t programs = 0;
  for (const auto& entry : fs::recursive_directory_iterator(unpacked("/", Tree::agentAlone))) {
    if (!entry.is_regular_file() || entry.is_symlink() || !isElf(entry.path())) continue;
    ++programs;
    for (const auto& library : dynamicSection(entry.path()).needed) {
      EXPECT_FALSE(library.starts_with("libQt")) << entry.path() << " needs " << library;
      EXPECT_FALSE(library.starts_with("libQelUi") || library.starts_with("libTrelvan") ||
                   library.starts_with("libWrenfield"))
          << entry.path() << " needs " << library;
    }
  }
  EXPECT_GE(programs, 15u);
  const auto folder = platform::FileSystemLayout::onLinux(platform::SystemRoot::kInstallFolder);
  for (const auto* program : {"Trelvan", "Wrenfield"})
    EXPECT_FALSE(fs::exists(unpacked(folder / program, Tree::agentAlone))) << program;
  EXPECT_FALSE(fs::exists(unpacked(ZV_AUTOSTART_ENTRY, Tree::agentAlone)));
  EXPECT_EQ(field(*desktop_, "Depends")
                .find(std::string(ZV_AGENT_PACKAGE) + " (= " + field(*desktop_, "Version") + ")"),
            0u)
      << field(*desktop_, "Depends");
  EXPECT_NE(field(*desktop_, "Depends").find("libqt6widgets6"), std::string::npos);
}

// A machine with the single package of earlier releases, which held everything under the
// desktop package's name, upgrades to both: the agent package takes over the files that were
// that package's, and that package's new version needs it.
TEST_F(PackageTest, TheAgentPackageTakesOverFromTheSinglePackageOfBefore) {
  const auto before = std::string(ZV_DESKTOP_PACKAGE) + " (<< " + ZV_SPLIT_RELEASE + "~)";
  EXPECT_EQ(field(*agent_, "Replaces"), before);
  EXPECT_EQ(field(*agent_, "Breaks"), before);
  EXPECT_EQ(field(*agent_, "Source"), field(*desktop_, "Source"));
  // Both of this build are past the split.
  const auto newer = platform::runCommand(
      {"dpkg", "--compare-versions", field(*agent_, "Version"), "ge", ZV_SPLIT_RELEASE});
  EXPECT_TRUE(newer && newer->exitedWith(0)) << field(*agent_, "Version");
}

// The credential check's PAM service is installed as a conffile, and it asks the machine's own
// authentication and account rules.
TEST_F(PackageTest, TheCredentialChecksPamServiceIsAConffile) {
  const auto service =
      testing_support::readFile(unpacked("/etc/pam.d/velmora-agent", Tree::agentAlone));
  for (const auto* rule : {"@include common-auth", "@include common-account"})
    EXPECT_NE(service.find(rule), std::string::npos) << rule;
  const auto control = scratch_->path() / "control";
  const auto extracted =
      platform::runCommand({"dpkg-deb", "--control", agent_->string(), control.string()});
  ASSERT_TRUE(extracted && extracted->exitedWith(0));
  const auto conffiles = testing_support::readFile(control / "conffiles");
  EXPECT_NE(conffiles.find("/etc/pam.d/velmora-agent\n"), std::string::npos) << conffiles;
}

// The packages and their debug symbols pass Debian's own checks.
TEST_F(PackageTest, LintianFindsNoError) {
  if (!fs::exists("/usr/bin/lintian"))
    GTEST_SKIP() << "lintian is missing (scripts/install-deps.sh installs it)";
  std::vector<std::string> command{"lintian", "--fail-on", "error", agent_->string(),
                                   desktop_->string()};
  for (const auto& entry : fs::directory_iterator(ZV_TEST_PACKAGE_FOLDER))
    if (entry.path().extension() == ".ddeb") command.push_back(entry.path().string());
  ASSERT_EQ(command.size(), 7u) << "no debug-symbols package beside each in "
                                << ZV_TEST_PACKAGE_FOLDER;
  platform::CommandOptions options;
  options.timeout = std::chrono::seconds(240);
  const auto checked = platform::runCommand(command, options);
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_TRUE(checked->exitedWith(0)) << checked->standardOutput << checked->standardError;
}

// Each unit keeps the sandbox its program allows. The enforcement service judges paths as the
// machine sees them, so it keeps the machine's mount view; the file inventory daemon reports the
// machine's files, so it sees the machine's /tmp and homes, read-only; the oneshot units have a
// time limit; a unit wants what it starts after.
TEST(UnitFileTest, EveryServiceKeepsItsSandbox) {
  const std::vector<std::string> common{
      "NoNewPrivileges=yes",   "ProtectKernelModules=yes", "ProtectKernelTunables=yes",
      "ProtectKernelLogs=yes", "LockPersonality=yes",      "SystemCallArchitectures=native",
      "RestrictRealtime=yes"};
  const std::vector<std::string> sandboxed{"ProtectSystem=strict",
                                           "ProtectHome=yes",
                                           "PrivateTmp=yes",
                                           "PrivateDevices=yes",
                                           "MemoryDenyWriteExecute=yes",
                                           "RestrictNamespaces=yes",
                                           "RestrictSUIDSGID=yes",
                                           "SystemCallFilter=@system-service"};
  const std::map<std::string, std::vector<std::string>> required{
      {"zveventuploaderd.service",
       {"CapabilityBoundingSet=", "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
        "ReadWritePaths=-/var/lib/velmora/agent/Transfer -/var/log/velmora",
        "TimeoutStartSec=15min"}},
      // It speaks to the agent's programs over local sockets only.
      {"zveventprocessord.service",
       {"CapabilityBoundingSet=CAP_SYS_PTRACE CAP_CHECKPOINT_RESTORE",
        "RestrictAddressFamilies=AF_UNIX", "PrivateNetwork=yes"}},
      {"zvcored.service", {"ProtectClock=yes", "ProtectControlGroups=yes"}},
      {"zvauthhost.service",
       {"ProtectClock=yes", "ProtectControlGroups=yes",
        "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK"}},
      // It calls the management server itself (the service account, password changes).
      {"zvlocalsecurityd.service",
       {"ProtectClock=yes", "ProtectControlGroups=yes", "MemoryDenyWriteExecute=yes",
        "RestrictNamespaces=yes", "SystemCallFilter=@system-service",
        "RestrictAddressFamilies=AF_UNIX AF_NETLINK AF_INET AF_INET6"}},
      // Fanotify, files named by their kernel handles and the calls that follow mounts, some
      // newer than the service manager: its calls are filtered by those it must not make.
      {"qeld.service",
       {"MemoryDenyWriteExecute=yes", "RestrictNamespaces=yes",
        "SystemCallFilter=~@clock @cpu-emulation @debug @module @mount @obsolete @pkey @raw-io "
        "@reboot @swap",
        "SystemCallFilter=~acct bpf memfd_secret nfsservctl quotactl quotactl_fd seccomp "
        "setdomainname sethostname syslog vhangup",
        "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK"}},
      // It fetches resource discovery jobs from the management server.
      {"zvfileinventoryd.service",
       {"CapabilityBoundingSet=CAP_DAC_READ_SEARCH CAP_SYS_PTRACE CAP_CHECKPOINT_RESTORE",
        "ProtectHome=read-only", "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
        "ReadWritePaths=-/var/lib/velmora/agent -/run/velmora -/var/log/velmora"}},
      {"zvfileinventoryd-retry.service",
       {"CapabilityBoundingSet=", "RestrictAddressFamilies=AF_UNIX", "PrivateNetwork=yes",
        "TimeoutStartSec=1min"}},
  };
  // The authorization host's PAM modules read the machine's account files and services.
  const std::set<std::string> keepsTheMachinesView{
      "qeld.service", "zvcored.service", "zvlocalsecurityd.service", "zvauthhost.service"};
  const std::set<std::string> seesTheMachinesFiles{"zvfileinventoryd.service"};
  const auto units = sourceUnits(".service");
  ASSERT_EQ(units.size(), required.size());
  for (const auto& unit : units) {
    const auto name = unit.filename().string();
    SCOPED_TRACE(name);
    const auto entries = unitEntries(unit);
    const auto has = [&](const std::string& line) {
      const auto equals = line.find('=');
      for (auto [at, end] = entries.equal_range(line.substr(0, equals)); at != end; ++at)
        if (at->second == line.substr(equals + 1)) return true;
      return false;
    };
    auto expected = common;
    if (!keepsTheMachinesView.contains(name))
      expected.insert(expected.end(), sandboxed.begin(), sandboxed.end());
    if (seesTheMachinesFiles.contains(name)) {
      std::erase(expected, "ProtectHome=yes");
      std::erase(expected, "PrivateTmp=yes");
      EXPECT_EQ(entries.count("PrivateTmp"), 0u);
    }
    const auto own = required.find(name);
    ASSERT_NE(own, required.end());
    expected.insert(expected.end(), own->second.begin(), own->second.end());
    for (const auto& line : expected) EXPECT_TRUE(has(line)) << line;
    if (keepsTheMachinesView.contains(name)) {
      for (const auto* key : {"PrivateTmp", "ProtectHome", "ProtectSystem", "PrivateDevices"})
        EXPECT_EQ(entries.count(key), 0u) << key;
    }
    // A unit wants what it starts after, but the core daemon: "zvagentctl stop" keeps it down
    // until "zvagentctl start", and a companion restarted meanwhile must not pull it back.
    const auto after = valuesOf(entries, "After");
    const auto wants = valuesOf(entries, "Wants");
    for (const auto& unitAfter : after) {
      const bool wanted = std::find(wants.begin(), wants.end(), unitAfter) != wants.end();
      if (unitAfter == "zvcored.service") {
        EXPECT_FALSE(wanted) << unitAfter;
      } else if (unitAfter.ends_with(".service") || unitAfter == "network-online.target") {
        EXPECT_TRUE(wanted) << unitAfter;
      }
    }
  }
}

// A purge into another root (DPKG_ROOT) removes what the agent kept there and nothing of the
// running system: the script runs in a mount namespace of its own whose /var/lib, /var/log and
// /run are empty file systems holding a stand-in of the system's agent folders, and whose /etc
// is the system's own under a layer that holds a stand-in of the settings folder.
TEST(MaintainerScriptTest, APurgeIntoAnotherRootLeavesTheRunningSystemAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace of its own needs root";
  testing_support::TempDir scratch("zvpurge");
  const auto root = scratch.path() / "root";
  const auto layer = scratch.path() / "layer";
  fs::create_directories(layer);
  for (const auto* folder :
       {"var/lib/velmora/agent", "var/log/velmora", "run/velmora", "etc/velmora"})
    fs::create_directories(root / folder);
  testing_support::writeFile(root / "etc/velmora/log-levels", "com.velmora.zv debug\n");
  const auto postrm = testing_support::sourceDirectory() / "packaging" / "debian" / "postrm";
  const auto purged = platform::runCommand(
      {"unshare", "--mount", "--propagation", "private", "sh", "-c",
       R"(for folder in /var/lib /var/log /run "$3"; do mount -t tmpfs zvpurge "$folder" || exit 3; done
          mkdir "$3/upper" "$3/work"
          mount -t overlay zvpurge -o "lowerdir=/etc,upperdir=$3/upper,workdir=$3/work" /etc || exit 3
          mkdir -p /var/lib/velmora/agent /var/log/velmora /run/velmora /etc/velmora
          DPKG_ROOT="$1" sh "$2" purge || exit 4
          for folder in /var/lib/velmora/agent /var/log/velmora /run/velmora /etc/velmora; do
            [ -d "$folder" ] || { echo "$folder was removed"; exit 5; }
          done)",
       "purge", root.string(), postrm.string(), layer.string()});
  ASSERT_TRUE(purged) << purged.error();
  EXPECT_TRUE(purged->exitedWith(0)) << purged->standardOutput << purged->standardError;
  for (const auto* folder : {"var/lib/velmora", "var/log/velmora", "run/velmora", "etc/velmora"})
    EXPECT_FALSE(fs::exists(root / folder)) << folder;
}
