// The built zvagentctl as a child process: its command table, usage errors, validation and the
// daemon control commands, without a core daemon.
#include <fmt/format.h>

#include "agentctl/frame/ControlTool.h"
#include "agentctl/tests/ControlToolFixture.h"
#include "platform/launchd/RecordingLaunchctl.h"
#include "testing/support/TempDir.h"
#include "zvcored/core/tests/AgentRootWithServer.h"

namespace agentctl_tests {
namespace {

namespace fs = std::filesystem;

using ControlToolTest = ControlToolFixture;

struct Command {
  const char* name;
  const char* abstract;
};

// The order of the rows counts: the root help test looks for each name only from the place where
// the one before it was found. The texts are compared literally, so a changed abstract in the tool
// needs the same change here.
const Command kTable[] = {
    {"agentid", "Gets the Agent ID."},
    {"dumpconfig", "Gets Agent Configuration Data."},
    {"register", "Initiates an Agent registration (requires elevated privileges)."},
    {"server", "Sets server URL and optional install code (requires elevated privileges)."},
    {"isregistered", "Gets the Agent registration status."},
    {"updateclientitems", "Updates client items (requires elevated privileges)."},
    {"listclientitems",
     "Lists client items. By default, all categories of client items are included."},
    {"runschedule", "Runs a scheduled job by its policy ID (requires elevated privileges)."},
    {"sendevents", "Sends events (requires elevated privileges)."},
    {"log", "Controls debug level and export of logs (requires elevated privileges)."},
    {"start", "Starts the Agent (requires elevated privileges)."},
    {"stop", "Stops the Agent (requires elevated privileges)."},
    {"restart", "Restarts the Agent (requires elevated privileges)."},
};

// The tool's start-up is its command table: a command without a run stops it by name, before
// any argument is looked at.
TEST(ControlToolStart, ACommandWithNothingToRunStopsTheStartByName) {
  // Runs in the test's own process, without the fixture, so the tool's standard error has to be
  // captured.
  zv::agentctl::ControlTool tool;
  // This command is complete and is the one asked for below, so a status of 1 can only come from
  // the other command's missing run.
  tool.addCommand(tool.root(), "agentid", "Gets the Agent ID.", [] {});
  tool.addCommand(tool.root(), "broken", "Has nothing to run.", nullptr);
  const char* const argv[] = {"zvagentctl", "agentid"};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tool.main(2, argv), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "zvagentctl cannot start: the command 'broken' has nothing to run\n");
}

// A bare call and "--help" must give the same result: help on standard output, nothing on standard
// error and status 0.
TEST_F(ControlToolTest, WithoutArgumentsTheRootHelpListsTheThirteenCommandsInOrder) {
  for (const auto& arguments : {std::vector<std::string>{}, std::vector<std::string>{"--help"}}) {
    const auto result = run(arguments);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out.starts_with("ZV Agent Control\n")) << result.out;
    std::size_t at = 0;
    for (const auto& command : kTable) {
      // The trailing space keeps "register" from matching inside "isregistered". Searching from
      // the last hit is what checks the order: a name that stands only before it is not found.
      const auto line = result.out.find(command.name + std::string(" "), at);
      // Ends the test at the first missing name, since npos is no position from which to look for
      // the abstract or the next name.
      ASSERT_NE(line, std::string::npos) << command.name << " out of order in\n" << result.out;
      EXPECT_NE(result.out.find(command.abstract, line), std::string::npos) << command.name;
      at = line;
    }
  }
  const auto version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "zvagentctl version 1.0.0\n");
}

// Every leaf's help shows its options' texts, the shared flag included; the group shows its two.
TEST_F(ControlToolTest, EveryCommandsHelpShowsItsTexts) {
  // The group "log" is called without a help flag and still has to print its help with status 0.
  // The default output file is expected with its placeholders as they stand, such as <version> and
  // <date>, not filled in.
  const struct {
    std::vector<std::string> command;
    std::vector<std::string> texts;
  } cases[] = {
      {{"log"},
       {"export", "Performs export of Agent logs from the system.", "diagnostics",
        "Enables or disables the diagnostic logs for the Agent."}},
      {{"server", "--help"},
       {"-u,--url", "The server URL (e.g. https://", "-i,--install-code",
        "The install code (e.g. XXXX-XXXX-XXXX)"}},
      {{"listclientitems", "-h"},
       {"List commands.", "List policies.", "List actions.", "List filters.", "List resources."}},
      {{"runschedule", "--help"},
       {"The policy ID to schedule to run.", "-r,--record", "Record run."}},
      {{"log", "export", "--help"},
       {"-o,--output-file",
        "Save the log archive to the specified file. (default: \"/var/tmp/Dravik <version> "
        "Agent Logs <date> at <time>\")"}},
      {{"log", "diagnostics", "--help"},
       {"(on | off | status) Enable, disable or display status of the diagnostic logging."}},
  };
  for (const auto& [command, texts] : cases) {
    const auto result = run(command);
    EXPECT_EQ(result.status, 0) << command.front();
    for (const auto& text : texts)
      EXPECT_NE(result.out.find(text), std::string::npos) << text << " not in\n" << result.out;
  }
  for (const auto& command : kTable) {
    // The group was checked in the first loop. The checks below look for the shared verbose flag,
    // which is expected of the commands that run something.
    if (command.name == std::string("log")) continue;
    const auto result = run({command.name, "--help"});
    EXPECT_EQ(result.status, 0) << command.name;
    EXPECT_NE(result.out.find(command.abstract), std::string::npos) << command.name;
    EXPECT_NE(result.out.find("Display verbose data."), std::string::npos) << command.name;
  }
}

// A usage or validation error is reported before any authorization or daemon call: "Error: ",
// the message and the command's usage on standard error, status 64.
TEST_F(ControlToolTest, UsageAndValidationErrorsExitWith64) {
  const fs::path folder = root / "/var/tmp";
  // The folder has to exist, because one export case passes it as the output file to show that a
  // folder is refused.
  fs::create_directories(folder);
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"nosuchcommand"}, ""},
      {{"agentid", "--nosuchoption"}, ""},
      {{"runschedule"}, ""},
      {{"server"}, "Either 'url' or 'installCode' must be specified."},
      {{"server", "-u", "HTTPS://agents.example.com/"},
       "HTTPS://agents.example.com/ is not valid."},
      {{"server", "-u", "ftp://agents.example.com/"}, "ftp://agents.example.com/ is not valid."},
      {{"server", "-u", "https://192.168.10.20"}, "https://192.168.10.20 is not valid."},
      {{"server", "-u", ""}, " is not valid."},
      // Only the URL is reported when both are bad.
      {{"server", "-u", "nope", "-i", "short"}, "nope is not valid."},
      {{"server", "-i", "ABCD-EFGH-IJK"}, "ABCD-EFGH-IJK is not valid."},
      {{"server", "-i", "ABCD--EFGH-IJKL"}, "ABCD--EFGH-IJKL is not valid."},
      {{"runschedule", "not-a-uuid"}, "not-a-uuid is not a valid UUID."},
      {{"runschedule", "{0E0A0051-7C1D-4E2B-9A55-000000000051}"},
       "{0E0A0051-7C1D-4E2B-9A55-000000000051} is not a valid UUID."},
      {{"runschedule", "0E0A00517C1D4E2B9A55000000000051"},
       "0E0A00517C1D4E2B9A55000000000051 is not a valid UUID."},
      {{"log", "export", "-o", folder.string()},
       "Option '--output-file " + folder.string() + "' doesn't represent a valid path to a file."},
      {{"log", "export", "-o", "archive/"},
       "Option '--output-file archive/' doesn't represent a valid path to a file."},
      {{"log", "export", "-o", ""},
       "Option '--output-file ' doesn't represent a valid path to a file."},
      {{"log", "diagnostics", "ON"}, ""},
  };
  for (const auto& [arguments, message] : cases) {
    const auto result = run(arguments);
    // The joined arguments only label a failure, so that it names the case it came from.
    const auto shown = fmt::format("{}", fmt::join(arguments, " "));
    EXPECT_EQ(result.status, 64) << shown << "\n" << result.err;
    // Usage errors must leave standard output empty, so a script that reads it never takes an
    // error for a result.
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_TRUE(result.err.starts_with("Error: " + message)) << shown << "\n" << result.err;
    // The usage text and status 64 set these errors apart from a failed daemon call, which gives
    // status 1 and no usage.
    EXPECT_NE(result.err.find("Usage:"), std::string::npos) << shown << "\n" << result.err;
  }
}

// Accepted arguments reach the daemon call, which fails here with the connection error (1).
TEST_F(ControlToolTest, AcceptedServerValuesAndScheduleIdsGetAsFarAsTheDaemon) {
  // These are the counterparts of the refused values above. Hyphens in an install code are
  // optional one by one, so "ABCDEFGHIJKL" and "ABCD-EFGHIJKL" both pass, and other text may stand
  // before the code. UUIDs pass in either case, and the options may follow the value in their
  // short or long form.
  const std::vector<std::vector<std::string>> cases = {
      {"server", "-u", "https://agents.example.com:8443/Agent/v1/"},
      {"server", "-u", "http://agents.example.org"},
      // The pattern's second dot matches any character: a bare host of four letters passes.
      {"server", "-u", "https://host"},
      {"server", "-u", "https://192.168.10.20/ab/path"},
      {"server", "-i", "ABCDEFGHIJKL"},
      {"server", "-i", "ABCD-EFGH-IJKL", "-v"},
      {"server", "-i", "prefix ABCD-EFGHIJKL"},
      {"runschedule", "0e0a0051-7c1d-4e2b-9a55-000000000051", "-r"},
      {"runschedule", "0E0A0051-7C1D-4E2B-9A55-000000000051", "--record", "--verbose"},
  };
  for (const auto& arguments : cases) {
    const auto result = run(arguments);
    const auto shown = fmt::format("{}", fmt::join(arguments, " "));
    // No daemon runs in this test, so status 1 in place of 64 is the proof that validation let the
    // values through.
    EXPECT_EQ(result.status, 1) << shown << "\n" << result.err;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_TRUE(result.err.starts_with("Error: ")) << shown << "\n" << result.err;
    // An error without usage text shows that the call failed and not the command line.
    EXPECT_EQ(result.err.find("Usage:"), std::string::npos) << shown;
  }
}

// With the core daemon down, the daemon's commands end with the connection error and status 1
// and print nothing of their own; the log commands report it in their own words.
TEST_F(ControlToolTest, WithTheDaemonDownEveryCallFailsWithStatus1) {
  // These commands need no arguments. "server" and "runschedule" do, and the test above covers
  // them against the same missing daemon.
  for (const auto& command : {"agentid", "isregistered", "register", "updateclientitems",
                              "listclientitems", "sendevents"}) {
    const auto result = run({command});
    EXPECT_EQ(result.status, 1) << command;
    EXPECT_EQ(result.out, "") << command;
    EXPECT_TRUE(result.err.starts_with("Error: ")) << command << ": " << result.err;
  }
  // Without a value the command fails like those above, with its error on standard error.
  const auto status = run({"log", "diagnostics"});
  EXPECT_EQ(status.status, 1);
  EXPECT_TRUE(status.err.starts_with("Error: ")) << status.err;

  // Switching reports its failure on standard output, after the progress line, and still exits
  // with 1.
  const auto switching = run({"log", "diagnostics", "on"});
  EXPECT_EQ(switching.status, 1);
  EXPECT_EQ(switching.out, "Enabling diagnostic logging...\nFailed.\n");

  // The path must not name an existing folder, which would be refused with status 64 before the
  // export begins.
  const auto archive = root.path() / "logs";
  const auto exported = run({"log", "export", "-o", archive.string()});
  EXPECT_EQ(exported.status, 1);
  // The path is echoed as it was given, and the warning about diagnostics follows even when the
  // export has failed.
  EXPECT_EQ(exported.out,
            "Exporting Agent logs to file '" + archive.string() +
                "'. This may take a few minutes, please be patient...\nExport failed.\n\n"
                "\u26A0\uFE0F Warning: switch diagnostics to off to avoid affecting system "
                "performance if troubleshooting is complete.\n");

  // The configuration file is read by the tool itself: without one, the defaults.
  const auto config = run({"dumpconfig", "-v"});
  // This command succeeds with the daemon down, unlike the others in this test. No configuration
  // is written here, so the base URL shows as empty.
  EXPECT_EQ(config.status, 0);
  EXPECT_TRUE(config.out.starts_with("-- A G E N T  C O N F I G U R A T I O N --\n\n"))
      << config.out;
  EXPECT_NE(config.out.find(" baseUrl: empty\n"), std::string::npos) << config.out;
}

// Without a service manager the three commands print the layer's clear error and exit 0: the
// refusal once, then its status with the service manager's words for it.
TEST_F(ControlToolTest, DaemonControlWithoutAServiceManagerPrintsTheErrorAndExits0) {
  const struct {
    const char* command;
    const char* progress;
  } cases[] = {{"start", "Starting the agent..."},
               {"stop", "Stopping the agent..."},
               {"restart", "Restarting the agent..."}};
  // The job file carries a label, so "start" gets past reading it and fails for want of a service
  // manager. Without the label it would end with error 22, as the next test shows.
  core_tests::writeRootOwned(root, "/Library/LaunchDaemons/com.velmora.zvcored.plist",
                             R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Label</key><string>com.velmora.zvcored</string></dict></plist>)");
  for (const auto& [command, progress] : cases) {
    const auto result = run({command});
    // These commands exit with 0 even when the service manager refuses, so the error has to be
    // looked for in the output.
    EXPECT_EQ(result.status, 0) << command;
    // The error goes to standard output, directly below the progress line. Only the beginning and
    // the end of the text are fixed; the words between them may vary.
    EXPECT_TRUE(result.out.starts_with(std::string(progress) + "\nError: No service manager runs "
                                                               "on this machine"))
        << result.out;
    EXPECT_TRUE(result.out.ends_with(
        ". (5: Error Domain=com.velmora.launchctl Code=5 \"Input/output error\")\n"))
        << result.out;
    // The second search starts one character past the first hit and must find nothing, which shows
    // that the refusal is not repeated inside the status text.
    EXPECT_EQ(result.out.find("No service manager", result.out.find("No service manager") + 1),
              std::string::npos)
        << result.out;
  }
}

// The recording service manager gets the three calls with the core daemon's label; "start"
// takes it from the job file, and a job file without one is launchctl's error 22.
TEST_F(ControlToolTest, DaemonControlReachesTheServiceManagerWithTheCoreDaemonsLabel) {
  // The tool is a separate process, so the recording service manager is chosen through a settings
  // file in the root. It has to be written before the first run.
  core_tests::writeRootOwned(root, platform::Launchctl::kSettingsFile,
                             R"({"serviceManager": "recording"})");
  const auto jobFile = "/Library/LaunchDaemons/com.velmora.zvcored.plist";
  // This job file is a valid property list with a program but no label, so "start" has to fail on
  // the missing label alone.
  core_tests::writeRootOwned(root, jobFile, R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Program</key><string>zvcored</string></dict></plist>)");
  auto start = run({"start"});
  EXPECT_EQ(start.status, 0);
  EXPECT_TRUE(start.out ==
              "Starting the agent...\nError: Provided file does not contain service label. "
              "(22: Error Domain=com.velmora.launchctl Code=22 \"Invalid argument\")\n")
      << start.out;

  // The same job file now has a label, and the same command passes: nothing follows the progress
  // line.
  core_tests::writeRootOwned(root, jobFile, R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Label</key><string>com.velmora.zvcored</string></dict></plist>)");
  start = run({"start"});
  EXPECT_EQ(start.out, "Starting the agent...\n");
  // The verbose flag adds nothing to the output of a stop that succeeds.
  EXPECT_EQ(run({"stop", "-v"}).out, "Stopping the agent...\n");
  // The kickstart passes; the enforcement service is not running, so its call fails.
  const auto restart = run({"restart"});
  // The status stays 0 although the second step of the restart failed. The list below still has
  // the restart, because the service manager was called first.
  EXPECT_EQ(restart.status, 0);
  EXPECT_TRUE(restart.out.starts_with("Restarting the agent...\nError: (4099) Error Domain="))
      << restart.out;
  // The runs above were processes of their own, so their calls are read back through an object
  // that belongs to the test.
  platform::RecordingLaunchctl recorded(std::chrono::seconds(5));
  // Four commands ran but three calls are expected: the "start" without a label never reached the
  // service manager. The order is that of the runs.
  EXPECT_EQ(recorded.daemonControls(),
            (std::vector<std::string>{"start com.velmora.zvcored", "stop com.velmora.zvcored",
                                      "restart com.velmora.zvcored"}));
}

}  // namespace
}  // namespace agentctl_tests
