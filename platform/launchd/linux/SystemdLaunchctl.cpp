/*
 * Turns job files into systemd units and drives systemctl. Bootstrap reads the job, builds the
 * unit text, writes the unit file and enables it; boot-out goes the other way, disabling the unit
 * before removing its file. The agent's own units and daemons need no unit text and go straight to
 * systemctl(), the one place that runs the tool and turns its outcome into an answer. No list of
 * loaded jobs is kept: whether the unit file exists decides if a boot-out finds the job.
 */
#include "platform/launchd/linux/SystemdLaunchctl.h"

#include <algorithm>
#include <system_error>

#include "platform/files/AtomicFile.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/FileSystemLayout.h"
#include "platform/root/SystemRoot.h"

namespace platform {
namespace {

// The cast matters where char is signed: bytes of UTF-8 text from 0x80 up would be negative, fall
// below 0x20 and be taken for control characters.
bool hasControlCharacter(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

// A unit file value taken literally: specifiers ("%") and variables ("$") doubled.
std::string literal(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    if (c == '%' || c == '$') escaped.push_back(c);
    escaped.push_back(c);
  }
  return escaped;
}

// One command-line word: quoted, with backslashes and quotes escaped.
std::string quotedWord(std::string_view word) {
  // The word 5% "x" becomes "5%% \"x\"". The quotes keep a word with spaces, or an empty one, as a
  // single argument.
  std::string quoted = "\"";
  for (const char c : literal(word)) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

// systemctl's error output on one line: a refusal is printed on one line with the others.
std::string errorTrimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Trailing line ends are already gone, so "a\nb\n" becomes "a b" with no space at the end.
  std::ranges::replace(text, '\n', ' ');
  return text;
}

std::filesystem::path unitFile(const std::string& unit) {
  return SystemRoot::resolve(SystemdLaunchctl::kUnitFolder) / unit;
}

}  // namespace

// A logon job becomes a template unit with one instance per user, which is what %i in unitText()
// refers to. The longest label, 200 characters, plus the 9 of "@.service" makes 209, within the
// 255 allowed.
std::string SystemdLaunchctl::unitName(const JobIdentity& job) {
  return job.label + (job.kind == JobKind::logon ? "@.service" : ".service");
}

std::expected<std::string, std::string> SystemdLaunchctl::unitText(const JobDefinition& job) {
  const bool logon = job.identity.kind == JobKind::logon;
  std::string command;
  // An empty command marks the first argument, the program. That holds even for empty arguments,
  // since a quoted word has at least its two quotes.
  for (const auto& argument : job.programArguments) {
    // Quoting does not cover these: a line break would end the ExecStart line and let the rest of
    // the argument be read as another setting.
    if (hasControlCharacter(argument))
      return std::unexpected("The job " + job.identity.label +
                             " has an argument with a control character.");
    // The job names its program by its logical path; systemd starts it where Linux keeps it.
    command += command.empty() ? quotedWord(FileSystemLayout::onLinux(argument).string())
                               : " " + quotedWord(argument);
  }
  std::string text = "# The agent's job " + job.identity.label +
                     "; written and removed by the agent with its job file.\n[Unit]\n";
  text += "Description=Agent job " + job.identity.label +
          (logon ? " at the first login of user %i\n" : "\n");
  // The job's program asks the core daemon to run the schedule.
  text += logon ? "After=user@%i.service zvcored.service\n" : "After=zvcored.service\n";
  text += "\n[Service]\nType=oneshot\nExecStart=" + command + "\n";
  if (job.workingDirectory) {
    if (hasControlCharacter(*job.workingDirectory))
      return std::unexpected("The job " + job.identity.label +
                             " has a working directory with a control character.");
    // Optional, as for launchd: a missing folder does not stop the job.
    text += "WorkingDirectory=-" +
            literal(FileSystemLayout::onLinux(*job.workingDirectory).string()) + "\n";
  }
  // "systemctl enable" links the unit to what this section names: the normal boot target, or
  // systemd's per-user manager, whose instance name is handed on to the job's template.
  text += "\n[Install]\nWantedBy=";
  text += logon ? "user@.service\n" : "multi-user.target\n";
  return text;
}

LaunchctlAnswer SystemdLaunchctl::bootstrap(const std::filesystem::path& jobFile) {
  const auto job = JobDefinition::read(jobFile);
  if (!job) return LaunchctlAnswer::failed(job.error());
  // Built before anything is written, so a job that cannot be expressed as a unit leaves no file
  // behind.
  const auto text = unitText(*job);
  if (!text) return LaunchctlAnswer::failed(text.error());
  const auto unit = unitName(job->identity);
  std::error_code error;
  std::filesystem::create_directories(unitFile(unit).parent_path(), error);
  // Nothing checks whether the job is loaded: a second bootstrap writes and enables the unit
  // again, where the recording backend answers 36.
  if (auto written =
          writeFileAtomically(unitFile(unit), *text, AtomicWriteOptions::rootOwned(0644));
      !written)
    return LaunchctlAnswer::failed(unitFile(unit).string() + ": " + written.error().message());
  return systemctl("enable", unit);
}

LaunchctlAnswer SystemdLaunchctl::bootout(const std::filesystem::path& jobFile) {
  const auto job = JobIdentity::of(jobFile);
  if (!job) return LaunchctlAnswer::failed(job.error());
  const auto unit = unitName(*job);
  std::error_code error;
  // symlink_status does not follow links, so a unit file that is a dangling link still counts as
  // present.
  if (!std::filesystem::exists(std::filesystem::symlink_status(unitFile(unit), error)))
    return LaunchctlAnswer::notLoaded();
  // If disabling fails, the unit file stays and the boot-out can be repeated. With the file
  // removed first, a repeat would answer "not loaded" while the unit was still enabled.
  if (auto disabled = systemctl("disable", unit); !disabled.succeeded()) return disabled;
  // remove() gives false without an error when the file has already gone, which counts as done.
  if (!std::filesystem::remove(unitFile(unit), error) && error)
    return LaunchctlAnswer::failed(unitFile(unit).string() + ": " + error.message());
  return LaunchctlAnswer::done();
}

LaunchctlAnswer SystemdLaunchctl::enableAndStart(const std::string& unit) {
  return systemctl("enable", unit, true, true);
}

LaunchctlAnswer SystemdLaunchctl::stopAndDisable(const std::string& unit) {
  return systemctl("disable", unit, true, true);
}

// Labels must match exactly. The returned view points at a string literal, so it outlives the
// call.
std::optional<std::string_view> SystemdLaunchctl::daemonUnit(std::string_view label) {
  static constexpr std::pair<std::string_view, std::string_view> kUnits[] = {
      {"com.velmora.zvcored", "zvcored.service"},
      {"com.velmora.zveventprocessord", "zveventprocessord.service"},
      {"com.velmora.zvfileinventoryd", "zvfileinventoryd.service"},
      {"com.velmora.zvlocalsecurityd", "zvlocalsecurityd.service"},
      {"com.velmora.zveventuploaderd", "zveventuploaderd.service"},
  };
  for (const auto& [daemon, unit] : kUnits)
    if (daemon == label) return unit;
  return std::nullopt;
}

LaunchctlAnswer SystemdLaunchctl::controlDaemon(DaemonControl action, const std::string& label) {
  // An unknown label ends here, before any process is started; systemctl only ever gets unit names
  // from the table.
  const auto unit = daemonUnit(label);
  if (!unit) return LaunchctlAnswer::failed(label + " is not one of the agent's daemons.");
  // Starting and stopping need the running service manager, never a root's unit files.
  return systemctl(verb(action), std::string(*unit), false);
}

// Runs one systemctl command within the time limit. --root and --now exclude each other, and the
// root wins: unit files in a temporary root can be enabled, but nothing there can be started. So
// enableAndStart() runs "systemctl --no-ask-password --now enable <unit>" under the real root and
// has "--root=<root>" in place of "--now" in a temporary one.
LaunchctlAnswer SystemdLaunchctl::systemctl(std::string_view verb, const std::string& unit,
                                            bool onRoot, bool now) const {
  std::vector<std::string> arguments{"systemctl", "--no-ask-password"};
  if (onRoot && SystemRoot::isRelocated())
    arguments.push_back("--root=" + SystemRoot::root().string());
  else if (now)
    arguments.push_back("--now");
  arguments.push_back(std::string(verb));
  arguments.push_back(unit);
  CommandOptions options;
  options.timeout = timeout_;
  const auto result = runCommand(arguments, options);
  if (!result) return LaunchctlAnswer::failed("systemctl could not be started: " + result.error());
  // Tested before the exit status, so a run that hit the limit is reported as late and not by a
  // status number.
  if (result->timedOut)
    return LaunchctlAnswer::failed("systemctl " + std::string(verb) + " " + unit +
                                   " did not finish in time.");
  // Its own statuses mean something else than launchctl's.
  if (!result->exitedWith(0))
    return LaunchctlAnswer::failed("systemctl " + std::string(verb) + " " + unit + " failed (" +
                                   std::to_string(result->exitStatus) +
                                   "): " + errorTrimmed(result->standardError));
  return LaunchctlAnswer::done();
}

}  // namespace platform
