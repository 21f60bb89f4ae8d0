// "log export" and "log diagnostics": the agent's log archive and its diagnostic logging.
#include <filesystem>
#include <memory>
#include <string>

#include "agentctl/commands/Commands.h"
#include "agentctl/commands/Output.h"
#include "agentctl/frame/CoreDaemonCall.h"
#include "base/config/archive/LogArchiveFileNameDate.h"
#include "base/config/util/Url.h"

namespace zv::agentctl {
namespace {

// Where an archive goes when no file is named: a folder every user may write to.
constexpr std::string_view kDefaultArchiveFolder = "/var/tmp";
constexpr std::string_view kArchiveNamePrefix = "Dravik ";

// The file URL of a path, relative paths taken from the current directory; nothing for what
// names no file (empty, ending in "/", an existing directory).
std::optional<std::string> archiveUrl(const std::string& path) {
  // The empty test must come first, because back() on an empty string is undefined.
  if (path.empty() || path.back() == '/') return std::nullopt;
  std::error_code error;
  const auto absolute = std::filesystem::absolute(path, error);
  // For a path that does not exist, is_directory returns false and sets error, which is not looked
  // at again. A new file name is therefore accepted.
  if (error || std::filesystem::is_directory(absolute, error)) return std::nullopt;
  // Normalizing works on the text alone and does not follow symbolic links: "/var/tmp/../a"
  // becomes "/var/a".
  return zv::fileUrl(absolute.lexically_normal().string());
}

}  // namespace

void addLog(ControlTool& tool) {
  auto& group =
      tool.addGroup(tool.root(), "log",
                    "Controls debug level and export of logs (requires elevated privileges).");

  // The option pointer is kept beside the text so that the run and the validation can tell a given
  // file name from an omitted one.
  struct ExportValues {
    std::string outputFile;
    CLI::Option* option = nullptr;
  };
  auto exportValues = std::make_shared<ExportValues>();
  auto& exportCommand = tool.addCommand(
      group, "export", "Performs export of Agent logs from the system.",
      [exportValues] {
        const auto authorization = authorize(&CoreXPCProtocol::exportLogs);
        // The default name is put together when the command runs, so its date is that of the
        // export and not of the tool's start-up.
        const auto path = exportValues->option->count()
                              ? exportValues->outputFile
                              : std::string(kDefaultArchiveFolder) + "/" +
                                    std::string(kArchiveNamePrefix) + ZV_AGENTCTL_VERSION +
                                    " Agent Logs " + formattedDateForLogArchiveFileName();
        printLine("Exporting Agent logs to file '" + path +
                  "'. This may take a few minutes, please be patient...");
        // Converted again here because the validation looks at a path given by option and not at
        // the default one. Without a URL the daemon is not called and the export counts as failed.
        const auto url = archiveUrl(path);
        // tryCall hands a connection error back instead of throwing, so the failure line and the
        // warning below are still printed.
        const auto exported =
            url ? CoreDaemonCall(authorization).tryCall<bool>(&CoreXPCProtocol::exportLogs, *url)
                : XPCResult<bool>(false);
        // Two things must hold: the call got a reply, and the reply is true.
        const bool completed = exported && *exported;
        printLine(completed ? "Export completed.\n" : "Export failed.\n");
        printLine(
            "\u26A0\uFE0F Warning: switch diagnostics to off to avoid affecting system performance "
            "if troubleshooting is complete.");
        // The failure has already been printed, so this sets the exit status without adding an
        // error line.
        if (!completed) throw ExitCode{1};
      },
      [exportValues] {
        if (exportValues->option->count() && !archiveUrl(exportValues->outputFile))
          throw ValidationError("Option '--output-file " + exportValues->outputFile +
                                "' doesn't represent a valid path to a file.");
      });
  // The option can be created only once its command exists. The callbacks share exportValues, so
  // they see the pointer set here when they run later.
  exportValues->option = exportCommand.add_option(
      "-o,--output-file", exportValues->outputFile,
      "Save the log archive to the specified file. (default: \"" +
          std::string(kDefaultArchiveFolder) + "/" + std::string(kArchiveNamePrefix) +
          "<version> Agent Logs <date> at <time>\")");

  // The starting value is what remains when the argument is omitted, so "log diagnostics" alone
  // shows the status.
  auto mode = std::make_shared<std::string>("status");
  auto& diagnostics = tool.addCommand(
      group, "diagnostics", "Enables or disables the diagnostic logs for the Agent.", [mode] {
        if (*mode == "status") {
          // Reading the state uses a fresh connection without authorization; switching it below
          // asks for one.
          const bool on = CoreDaemonCall().call<bool>(&CoreXPCProtocol::isDiagnosticLoggingEnabled);
          printLine(on ? "Diagnostics: on" : "Diagnostics: off");
          return;
        }
        // The parser admits just three words and "status" has returned above, so anything but "on"
        // is "off" here. A word added to the check below would also need a branch of its own.
        const bool enable = *mode == "on";
        const auto authorization = authorize(&CoreXPCProtocol::setDiagnosticLogging);
        printLine(std::string(enable ? "Enabling" : "Disabling") + " diagnostic logging...");
        const auto switched = CoreDaemonCall(authorization)
                                  .tryCall<bool>(&CoreXPCProtocol::setDiagnosticLogging, enable);
        // A connection error and a false reply are treated alike: "Failed." and status 1.
        if (switched && *switched) return printLine("Success.");
        printLine("Failed.");
        throw ExitCode{1};
      });
  diagnostics
      .add_option("mode", *mode,
                  "(on | off | status) Enable, disable or display status of the diagnostic "
                  "logging.")
      ->check(CLI::IsMember({"on", "off", "status"}));
}

}  // namespace zv::agentctl
