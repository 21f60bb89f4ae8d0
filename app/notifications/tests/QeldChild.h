#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "enforcement/policy/config/QELConfigurator.h"
#include "enforcement/policy/xpc/QELXPCControlInterface.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/ChildProcess.h"
#include "testing/support/ClientItemFixtureDatabase.h"
#include "testing/support/TempDir.h"

namespace trelvan::testing {

// The real enforcement service as a child in a test root, on its scripted event source, with one
// policy that holds the programs of a folder for a justification.
class QeldChild {
 public:
  static constexpr const char* kPolicyId = "0E0A0201-7C1D-4E2B-9A55-000000000301";
  static constexpr const char* kDatabase =
      "/Library/Application Support/Velmora/Agent/ClientItems/test.db";
  using Wait = std::function<bool(const std::function<bool()>&)>;

  // The console user is the account named (the scripted source's "consoleUser"), or the
  // machine's when none is.
  QeldChild(std::filesystem::path root, std::filesystem::path apps,
            std::optional<std::string> consoleUser = std::nullopt)
      : root_(std::move(root)), apps_(std::move(apps)) {
    std::filesystem::create_directories(apps_);
    writePolicy();
    const auto fifo = at("/var/tmp/launches");
    std::filesystem::create_directories(fifo.parent_path());
    if (::mkfifo(fifo.c_str(), 0600) == 0) script_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    testing_support::writeFile(
        at("/etc/velmora/event-source.json"),
        R"({"source": "scripted", "script": ")" + fifo.string() + "\"" +
            (consoleUser ? R"(, "consoleUser": ")" + *consoleUser + "\"" : std::string()) + "}");
    testing_support::writeFile(
        at("/etc/velmora/timing.json"),
        R"({"eventSourceNotPermittedPause": 0.3, "watchdogInterval": 3600})");
    // Its debug lines say when it has taken an approval, which it answers nobody.
    testing_support::writeFile(at("/etc/velmora/log-levels"), "com.velmora.qel debug\n");
    ::chmod(at("/etc/velmora/log-levels").c_str(), 0644);
  }
  ~QeldChild() {
    if (script_ >= 0) ::close(script_);
  }

  bool scriptOpen() const { return script_ >= 0; }
  std::filesystem::path socket() const {
    return at(platform::SystemRoot::kSocketFolder) / qel::QELXPCControlInterface::serviceId();
  }
  // Starts it (again, after a stop); its control service listens once `socket()` is there.
  void start() {
    process_ = std::make_unique<testing_support::ChildProcess>(
        std::vector<std::string>{ZV_QELD}, std::vector<std::string>{"ZV_ROOT=" + root_.string()});
  }
  void stop() { process_.reset(); }
  std::string standardError() const { return process_ ? process_->standardError() : ""; }

  // A program in the held folder.
  std::filesystem::path program(const std::string& name) const {
    const auto file = apps_ / name;
    testing_support::writeFile(file, "#!/bin/sh\n");
    ::chmod(file.c_str(), 0755);
    return file;
  }
  bool launch(const std::filesystem::path& file, int pid) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return false;
    const auto line =
        fmt::format(
            R"({{"type": "AUTH_EXEC", "pid": {}, "ppid": 1, "path": "{}", "arguments": ["{}"], )"
            R"("euid": 0, "egid": 0, "device": {}, "inode": {}}})",
            pid, file.string(), file.filename().string(), info.st_dev, info.st_ino) +
        "\n";
    return ::write(script_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // Whether it marked the file approved as a message's target, waiting for it: an approval is
  // a one-way message, so a launch right after it could come first.
  bool approved(const std::filesystem::path& file, const Wait& waitFor) const {
    const auto approving = "Approving advanced message action target for '" + file.string() + "'";
    return waitFor([&] {
      std::ifstream log(at(platform::SystemRoot::kLogFolder) / "qeld.log");
      bool found = false;
      for (std::string line; std::getline(log, line);) {
        if (line.find(approving) != std::string::npos) found = true;
        if (found && line.find("marking seen and approved") != std::string::npos) return true;
      }
      return false;
    });
  }
  // Its log, kept across restarts.
  std::string log() const {
    std::ifstream log(at(platform::SystemRoot::kLogFolder) / "qeld.log");
    return std::string(std::istreambuf_iterator<char>(log), {});
  }
  // Its log and standard error, for a failure's message.
  std::string output() const { return log() + standardError(); }
  // Whether its log has the text, waiting for it.
  bool logged(const std::string& text, const Wait& waitFor) const {
    return waitFor([&] {
      std::ifstream log(at(platform::SystemRoot::kLogFolder) / "qeld.log");
      for (std::string line; std::getline(log, line);)
        if (line.find(text) != std::string::npos) return true;
      return false;
    });
  }
  // Its answer to the pid, once its log has one ("allowed" or "denied").
  std::optional<std::string> answer(const std::filesystem::path& file, int pid,
                                    const Wait& waitFor) const {
    const std::regex pattern("Scripted launch of " + file.string() + " \\(pid " +
                             std::to_string(pid) + "\\): (allowed|denied)");
    std::optional<std::string> found;
    waitFor([&] {
      std::ifstream log(at(platform::SystemRoot::kLogFolder) / "qeld.log");
      std::smatch match;
      for (std::string line; std::getline(log, line);)
        if (std::regex_search(line, match, pattern)) found = match[1];
      return found.has_value();
    });
    return found;
  }

 private:
  // Where qeld looks for a logical path under this root: the agent's folders lie where the
  // system root's layout puts them, not at the logical path itself.
  std::filesystem::path at(std::string_view logical) const {
    return platform::SystemRoot::under(root_, std::filesystem::path(logical));
  }
  static std::string item(std::string_view type, std::string_view id, const std::string& body) {
    return fmt::format(
        "<{0} xmlns=\"http://schemas.velmora.com/dc/Agent/ClientItems/Contracts/\" "
        "xmlns:sdcac=\"http://schemas.velmora.com/dc/Agent/ClientItems/\" "
        "xmlns:a=\"http://schemas.velmora.com/dc/Arrays\"><sdcac:ItemId>{1}</sdcac:ItemId>"
        "<sdcac:Name>{0}</sdcac:Name>{2}</{0}>",
        type, id, body);
  }
  // Programs in the folder need a justification before they run.
  void writePolicy() {
    const auto database = at(kDatabase);
    std::filesystem::create_directories(database.parent_path());
    testing_support::ClientItemFixtureDatabase fixture(database);
    fixture.add({
        {"0E0A0202-7C1D-4E2B-9A55-000000000302", "2936aa58-0006-4950-b615-89dfbc38c1a2", "",
         item("FileSpecificationFilterContract", "0E0A0202-7C1D-4E2B-9A55-000000000302",
              "<FilePath>" + apps_.string() +
                  "</FilePath><IncludeSubdirectories>true</IncludeSubdirectories>")},
        {"0E0A0203-7C1D-4E2B-9A55-000000000303", "cbe8724c-3eda-418b-9c5b-82070e374651", "",
         item("DisplayAdvancedMessageContract", "0E0A0203-7C1D-4E2B-9A55-000000000303",
              "<Message>{{file-name}} needs a reason</Message><Title>Reason</Title>"
              "<MessageType>2</MessageType>")},
        {kPolicyId, "d1ac38e2-3758-4aa0-a886-f306a8e0a993", "3b307399-b6ee-4605-9c2c-00e107293ac7",
         item("ApplicationControlPolicyContract", kPolicyId,
              "<Priority>0</Priority><PositiveFileFilterIds><a:guid>"
              "0E0A0202-7C1D-4E2B-9A55-000000000302</a:guid></PositiveFileFilterIds>"
              "<ApplicationActionIds><a:guid>0E0A0203-7C1D-4E2B-9A55-000000000303</a:guid>"
              "</ApplicationActionIds><AppliesToAllProcesses>true</AppliesToAllProcesses>")},
    });
    testing_support::writeFile(
        at(qel::QELDefaultAgentConfigurationPath),
        fmt::format(R"({{"agentId": "A0000000-0000-4000-8000-000000000001", )"
                    R"("clientItemsDatabasePath": "{}", "enabledPolicies": ["{}"]}})",
                    kDatabase, kPolicyId));
  }

  std::filesystem::path root_;
  std::filesystem::path apps_;
  int script_ = -1;
  std::unique_ptr<testing_support::ChildProcess> process_;
};

}  // namespace trelvan::testing
