/*
 * Runs qeld as a child process inside a test's temporary root and observes it from outside. The
 * constructor writes the settings and account fixtures first and starts the process last, so that
 * qeld finds them complete; a test then waits for started() before it relies on launches being
 * decided. What qeld did is learned by polling its log file, which is read afresh at each look.
 * Scripted launches go in as JSON lines through a descriptor the caller opened, and their answers
 * are again found in the log.
 */
#include "extension/app/tests/QeldChild.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <thread>

#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "platform/codesign/CodeRequirement.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/TempDir.h"

namespace qeld_testing {
namespace {

// What qeld logs once it subscribed to launches.
constexpr std::string_view kListening = "ESM - Muting events";

// A logical system path under the test's root: never the machine's own.
std::filesystem::path under(const std::filesystem::path& root, std::string_view logical) {
  // relative_path() drops the leading slash, since joining an absolute path would discard the
  // root: "/etc/velmora" under "/tmp/r" becomes "/tmp/r/etc/velmora", not the machine's
  // "/etc/velmora".
  return root / std::filesystem::path(logical).relative_path();
}

// The explicit chmod makes the mode 0644 whatever umask the test runs under.
void writeReadable(const std::filesystem::path& file, const std::string& text) {
  testing_support::writeFile(file, text);
  ::chmod(file.c_str(), 0644);
}

}  // namespace

void QeldChild::writeSetting(const std::filesystem::path& root, const std::string& name,
                             const std::string& text) {
  writeReadable(under(root, "/etc/velmora") / name, text);
}

// Throws std::invalid_argument for a relative root or for "/" itself, before a file is written or
// a process started.
QeldChild::QeldChild(std::filesystem::path root, Settings settings) : root_(std::move(root)) {
  // Everything below goes into the test's root, never the machine's.
  if (!root_.is_absolute() || root_ == root_.root_path())
    throw std::invalid_argument("qeld children run in a temporary root, not " + root_.string());
  std::string trusted = std::string(ZV_QELD) + "\n";
  for (const auto& program : settings.trustedPrograms) trusted += program + "\n";
  writeReadable(under(root_, platform::CodeRequirement::kTrustedProgramsFile), trusted);
  writeSetting(root_, "timing.json", settings.timing);
  if (!settings.logLevels.empty()) writeSetting(root_, "log-levels", settings.logLevels);
  nlohmann::json source = {{"source", "scripted"}};
  // A mount wins when both a mount and a script are set; the script is then ignored.
  if (settings.fanotifyMount)
    source = {{"source", "fanotify"}, {"mounts", {settings.fanotifyMount->string()}}};
  else if (settings.script)
    source["script"] = settings.script->string();
  // Added to whichever source was chosen above, but qeld accepts it with the scripted source only,
  // so a test must not combine it with fanotifyMount.
  if (settings.consoleUser) source["consoleUser"] = *settings.consoleUser;
  writeSetting(root_, "event-source.json", source.dump());
  writeReadable(accountFolder() / "etc/passwd", settings.passwd);
  writeReadable(accountFolder() / "etc/group", settings.group);
  writeReadable(accountFolder() / "etc/gshadow", settings.gshadow);
  writeReadable(accountFolder() / "etc/shadow", settings.shadow);
  writeSetting(root_, "directory.json",
               nlohmann::json{{"accountRoot", accountFolder().string()}}.dump());
  auto command = settings.prefix;
  command.push_back(ZV_QELD);
  process_ = std::make_unique<testing_support::ChildProcess>(command, environment());
}

QeldChild::~QeldChild() {
  // The process is told to stop and waited for before the log is searched, so faults logged during
  // shutdown count too.
  process_->kill(SIGTERM);
  process_->wait(std::chrono::seconds(20));
  for (const auto& line : faultLines()) ADD_FAILURE() << "qeld logged a fault: " << line;
}

// One deadline covers both steps, first the socket and then the log line. With a wait of 5 s and a
// socket that appears after 4 s, about 1 s is left for the line.
bool QeldChild::started(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!std::filesystem::exists(controlSocket())) {
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << "qeld did not listen: " << process_->standardError();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Launches are taken, and the control service's questions decided, with the policies of the
  // first load: it ends before qeld subscribes to launches.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  // The time left can be negative when the socket appeared at the last moment; it is raised to
  // zero, with which logged() still looks once.
  if (!logged(kListening, std::max(left, std::chrono::milliseconds(0)))) {
    ADD_FAILURE() << "qeld did not take launches: " << process_->standardError();
    return false;
  }
  return true;
}

std::vector<std::string> QeldChild::environment() const { return {"ZV_ROOT=" + root_.string()}; }

std::filesystem::path QeldChild::logFile() const {
  return under(root_, platform::SystemRoot::kLogFolder) / "qeld.log";
}

std::string QeldChild::log() const {
  std::ifstream in(logFile());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The log is searched before the clock is read, so even a wait of zero gives one look. The whole
// log counts, including lines written before the call: waiting for a repeated message needs a
// count of its occurrences instead.
bool QeldChild::logged(std::string_view text, std::chrono::milliseconds wait) const {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// stat follows links, so for a link the device and inode are those of its target while "path"
// keeps the given name. Each such launch is presented as root's, with parent pid 1.
bool QeldChild::sendScriptedLaunch(int script, const std::filesystem::path& program, int pid) {
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0) return false;
  const auto line = nlohmann::json{{"type", "AUTH_EXEC"},
                                   {"pid", pid},
                                   {"ppid", 1},
                                   {"path", program.string()},
                                   {"arguments", {program.filename().string()}},
                                   {"euid", 0},
                                   {"egid", 0},
                                   {"device", info.st_dev},
                                   {"inode", info.st_ino}}
                        .dump() +
                    "\n";
  // The newline ends the record, and a partial write is reported as a failure.
  return ::write(script, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

std::optional<std::string> QeldChild::scriptedAnswerLogged(const std::filesystem::path& program,
                                                           int pid) const {
  const std::regex answer("Scripted launch of " + program.string() + " \\(pid " +
                          std::to_string(pid) + "\\): (allowed|denied)");
  std::smatch match;
  const auto text = log();
  // The first matching line wins, so launching the same program again under the same pid would
  // return the earlier answer; give each launch a pid of its own.
  if (std::regex_search(text, match, answer)) return match[1].str();
  return std::nullopt;
}

std::optional<std::string> QeldChild::scriptedAnswer(int script,
                                                     const std::filesystem::path& program, int pid,
                                                     std::chrono::milliseconds wait) const {
  // A failed send is recorded as a test failure but does not end the call, which still looks for
  // an answer until the deadline.
  EXPECT_TRUE(sendScriptedLaunch(script, program, pid)) << program;
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto answer = scriptedAnswerLogged(program, pid)) return answer;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The brackets tie the match to the level field, so a message that merely contains the word is not
// counted. A log that cannot be opened gives an empty list.
std::vector<std::string> QeldChild::faultLines() const {
  std::vector<std::string> faults;
  std::ifstream in(logFile());
  for (std::string line; std::getline(in, line);)
    if (line.find("] Fault [") != std::string::npos) faults.push_back(line);
  return faults;
}

std::filesystem::path QeldChild::controlSocket() const {
  return under(root_, platform::SystemRoot::kSocketFolder) /
         qel::QELXPCControlInterface::serviceId();
}

}  // namespace qeld_testing
