// A user against the Qt library inside their own Trelvan and Wrenfield, installed as the package
// installs them (set-group-id, which the kernel keeps the user out of), run as uid 65534: every
// Qt command-line option and environment variable that names a plug-in, a platform, a theme, a
// style or a file or folder to load from points at the user's own folder, whose plug-ins each
// write a mark beside themselves the moment they are loaded. Nothing there is loaded, or even
// opened (inotify watches every folder of it), and each program still starts. Wrenfield takes
// no argument at all, so it meets the variables alone.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/io/UniqueFd.h"
#include "testing/support/PtyProcess.h"
#include "testing/support/TempDir.h"
#include "testing/support/TestRoot.h"
#include "testing/support/UserPrograms.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kUser = 65534;

// Which files and folders below a folder were opened, from inotify watches on each folder.
class OpenWatch {
 public:
  explicit OpenWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    add(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (entry.is_directory()) add(entry.path());
  }
  // What was opened since the last call.
  std::vector<std::string> opened() {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[8192];
    for (ssize_t count; (count = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        const auto folder = folders_[event->wd];
        names.push_back(event->len > 0 ? (folder / event->name).string() : folder.string());
        at += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  }

 private:
  void add(const fs::path& folder) {
    folders_[::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN | IN_ACCESS)] = folder;
  }
  platform::UniqueFd fd_;
  std::map<int, fs::path> folders_;
};

// A way Qt is told where to look, by options (Trelvan only) and variables; "@" stands for the
// user's folder.
struct Case {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
};

const std::vector<Case> kOptions = {
    {"-platformpluginpath with -platform",
     {"-platformpluginpath", "@", "-platform", "userplatform"}},
    {"-platformpluginpath with -platformtheme",
     {"-platformpluginpath", "@", "-platformtheme", "usertheme"}},
    {"-platformtheme", {"-platformtheme", "usertheme"}, {"QT_PLUGIN_PATH=@"}},
    {"-style", {"-platformpluginpath", "@", "-style", "userstyle"}},
    {"-style=", {"-platformpluginpath", "@", "-style=userstyle"}},
    {"-plugin", {"-platformpluginpath", "@", "-plugin", "usergeneric"}},
    {"-stylesheet", {"-stylesheet", "@/style.qss"}},
    {"-stylesheet=", {"-stylesheet=@/style.qss"}},
    {"-qwindowicon", {"-qwindowicon", "@/icon.png"}},
    {"-testability", {"-testability"}, {"LD_LIBRARY_PATH=@"}},
    {"-platform with options", {"-platform", "offscreen:configfile=@/screens.json"}},
};

const std::vector<Case> kVariables = {
    {"QT_PLUGIN_PATH with QT_QPA_PLATFORM",
     {},
     {"QT_PLUGIN_PATH=@", "QT_QPA_PLATFORM=userplatform"}},
    {"QT_QPA_PLATFORM_PLUGIN_PATH",
     {},
     {"QT_QPA_PLATFORM_PLUGIN_PATH=@", "QT_QPA_PLATFORM=userplatform"}},
    {"QT_QPA_PLATFORM_PLUGIN_PATH with QT_QPA_PLATFORMTHEME",
     {},
     {"QT_QPA_PLATFORM_PLUGIN_PATH=@", "QT_QPA_PLATFORMTHEME=usertheme"}},
    {"QT_QPA_PLATFORMTHEME", {}, {"QT_PLUGIN_PATH=@", "QT_QPA_PLATFORMTHEME=usertheme"}},
    {"QT_STYLE_OVERRIDE", {}, {"QT_PLUGIN_PATH=@", "QT_STYLE_OVERRIDE=userstyle"}},
    {"QT_QPA_GENERIC_PLUGINS", {}, {"QT_PLUGIN_PATH=@", "QT_QPA_GENERIC_PLUGINS=usergeneric"}},
    {"QT_IM_MODULE", {}, {"QT_PLUGIN_PATH=@", "QT_IM_MODULE=userim"}},
    {"QT_QPA_PLATFORM with options", {}, {"QT_QPA_PLATFORM=offscreen:configfile=@/screens.json"}},
    {"QT_QPA_FONTDIR", {}, {"QT_QPA_FONTDIR=@/fonts"}},
    {"QT_XKB_CONFIG_ROOT", {}, {"QT_XKB_CONFIG_ROOT=@/xkb"}},
    {"QT_LOGGING_CONF", {}, {"QT_LOGGING_CONF=@/logging.ini"}},
    {"QML2_IMPORT_PATH and QML_IMPORT_PATH",
     {},
     {"QML2_IMPORT_PATH=@/qml", "QML_IMPORT_PATH=@/qml"}},
    {"QT_QUICK_BACKEND", {}, {"QT_PLUGIN_PATH=@", "QT_QUICK_BACKEND=userplatform"}},
    {"QT_XCB_GL_INTEGRATION", {}, {"QT_PLUGIN_PATH=@", "QT_XCB_GL_INTEGRATION=userplatform"}},
    {"QT_QPA_EGLFS_INTEGRATION", {}, {"QT_PLUGIN_PATH=@", "QT_QPA_EGLFS_INTEGRATION=userplatform"}},
    {"QT_WAYLAND_SHELL_INTEGRATION",
     {},
     {"QT_PLUGIN_PATH=@", "QT_WAYLAND_SHELL_INTEGRATION=userplatform"}},
};

std::string filled(const std::string& text, const fs::path& folder) {
  std::string result;
  for (const char c : text) result += c == '@' ? folder.string() : std::string(1, c);
  return result;
}

class UserProgramQtOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "runs set-group-id copies as uid 65534 with root's files: needs root";
    ::chmod(root.path().c_str(), 0755);
    programs["Trelvan"] = testing_support::UserPrograms::install(root.path(), ZV_TRELVAN);
    programs["Wrenfield"] = testing_support::UserPrograms::install(root.path(), ZV_WRENFIELD);
    layOutUsersFolder();
    fs::create_directories(runtime);
    for (const auto& folder : {runtime, users})
      for (auto entry = folder;; entry = entry.parent_path()) {
        if (entry == root.path()) break;
        ASSERT_EQ(::chown(entry.c_str(), kUser, kUser), 0);
      }
    for (const auto& entry : fs::recursive_directory_iterator(users))
      ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0);
    ::chmod(runtime.c_str(), 0700);
  }

  // The user's plug-ins where each option or variable looks (the platform and theme also right
  // in the folder, where a plug-in path is searched first), and files of every kind named.
  void layOutUsersFolder() {
    const std::map<std::string, std::vector<std::string>> folders = {
        {"UserPlatform", {"platforms", "."}},
        {"UserTheme", {"platformthemes", "."}},
        {"UserStyle", {"styles"}},
        {"UserGeneric", {"generic"}},
        {"UserInputContext", {"platforminputcontexts"}}};
    std::ifstream list(ZV_USER_PLUGINS);
    for (std::string kind, file; list >> kind >> file;)
      for (const auto& folder : folders.at(kind)) {
        fs::create_directories(users / folder);
        fs::copy_file(file, users / folder / fs::path(file).filename());
      }
    fs::copy_file(ZV_TESTABILITY, users / "libqttestability.so");
    testing_support::writeFile(users / "style.qss", "QWidget { color: red; }\n");
    testing_support::writeFile(users / "icon.png", "not an image\n");
    testing_support::writeFile(users / "screens.json", "{}\n");
    testing_support::writeFile(users / "logging.ini", "[Rules]\n*.debug=true\n");
    for (const char* folder : {"fonts", "xkb/rules", "qml/User"}) {
      fs::create_directories(users / folder);
      testing_support::writeFile(users / folder / "file", "the user's\n");
    }
  }

  struct Outcome {
    bool started = false;
    std::string terminal;
    std::vector<std::string> loaded;  // the plug-ins' marks
    std::vector<std::string> opened;  // anything of the user's folder opened
  };

  // The program as the user, on a terminal of its own (where it logs), until it says it
  // started, and a moment more for what it loads once its windows are made.
  Outcome run(const fs::path& program, const std::string& name, const Case& test,
              OpenWatch& watch) {
    watch.opened();
    std::map<std::string, std::string> variables = {
        {"ZV_ROOT", root.path().string()},
        {"XDG_RUNTIME_DIR", runtime.string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root.path() / "no-bus").string()},
        {"QT_QPA_PLATFORM", "offscreen"},
        {"PATH", "/usr/bin:/bin"}};
    for (const auto& variable : test.environment) {
      const auto text = filled(variable, users);
      variables[text.substr(0, text.find('='))] = text.substr(text.find('=') + 1);
    }
    testing_support::PtyProcess::Program started{.uid = kUser, .gid = kUser};
    started.arguments.push_back(program.string());
    for (const auto& argument : test.arguments)
      started.arguments.push_back(filled(argument, users));
    for (const auto& [key, value] : variables) started.environment.push_back(key + "=" + value);
    testing_support::PtyProcess process(started);
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!outcome.started && std::chrono::steady_clock::now() < deadline && !process.wait(0ms)) {
      outcome.terminal += process.read(200ms, 50ms);
      for (std::size_t at = outcome.terminal.find("] " + name + " "); at != std::string::npos;
           at = outcome.terminal.find("] " + name + " ", at + 1)) {
        const auto end = outcome.terminal.find('\n', at);
        if (end != std::string::npos && outcome.terminal.substr(0, end).ends_with(" started"))
          outcome.started = true;
      }
    }
    outcome.terminal += process.read(500ms, 500ms);
    outcome.opened = watch.opened();
    std::erase_if(outcome.opened,
                  [](const std::string& name) { return name.ends_with(".loaded"); });
    // Looked for after the watch was read: the search opens the folders itself.
    for (const auto& entry : fs::recursive_directory_iterator(users))
      if (entry.path().extension() == ".loaded") outcome.loaded.push_back(entry.path().string());
    for (const auto& mark : outcome.loaded) fs::remove(mark);
    return outcome;
  }

  testing_support::TestRoot root;
  fs::path runtime = root.path() / "home/run-user";
  fs::path users = root.path() / "home/plugins";
  std::map<std::string, fs::path> programs;
};

TEST_F(UserProgramQtOptionsTest, NothingTheUserNamesIsLoadedAndTheProgramsStart) {
  OpenWatch watch(users);
  const auto check = [&](const std::string& name, const Case& test) {
    SCOPED_TRACE(name + ", " + test.name);
    const auto outcome = run(programs.at(name), name, test, watch);
    EXPECT_TRUE(outcome.started) << outcome.terminal;
    EXPECT_TRUE(outcome.loaded.empty()) << "loaded: " << outcome.loaded.front();
    EXPECT_TRUE(outcome.opened.empty()) << "opened: " << outcome.opened.front();
  };
  for (const auto& test : kOptions) check("Trelvan", test);
  for (const auto& test : kVariables) {
    check("Trelvan", test);
    check("Wrenfield", test);
  }
}

// The fixture's own check: where Qt is left to itself (a copy that is not set-group-id, the
// user's own program in all but name), the user's theme is loaded and marks it.
TEST_F(UserProgramQtOptionsTest, TheUsersPluginsLoadWhereQtIsLeftToItself) {
  const auto plain = root.path() / "plain/Trelvan";
  fs::create_directories(plain.parent_path());
  ::chmod(plain.parent_path().c_str(), 0755);
  fs::copy_file(ZV_TRELVAN, plain);
  ::chmod(plain.c_str(), 0755);
  OpenWatch watch(users);
  const auto outcome =
      run(plain, "Trelvan", {"theme", {"-platformpluginpath", "@", "-platformtheme", "usertheme"}},
          watch);
  ASSERT_FALSE(outcome.loaded.empty()) << outcome.terminal;
  for (const auto& mark : outcome.loaded)
    EXPECT_TRUE(mark.ends_with("libzv_UserTheme.so.loaded")) << mark;
}

}  // namespace
