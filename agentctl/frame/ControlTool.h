#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv::agentctl {

// The root command and its table of subcommands. A subcommand declares its options to the
// parser and gives a validation and a run; after parsing, the selected one is validated and
// run, and its errors become the tool's output and exit status:
//   usage or validation error: "Error: ", the message and the command's usage on standard error
//   (64) a CommandError thrown by the run: "Error: " and its description on standard error (1) an
//   ExitCode thrown by the run: that status, nothing printed
class ControlTool {
 public:
  // The usage and validation errors' status.
  static constexpr int kUsageStatus = 64;

  ControlTool();
  ControlTool(const ControlTool&) = delete;
  ControlTool& operator=(const ControlTool&) = delete;

  CLI::App& root() { return *root_; }

  // A subcommand of `parent` (the root or a group) with the shared "-v/--verbose" flag.
  CLI::App& addCommand(CLI::App& parent, std::string_view name, std::string_view abstract,
                       std::function<void()> run, std::function<void()> validate = {});
  // A group: run alone, it prints its own help.
  CLI::App& addGroup(CLI::App& parent, std::string_view name, std::string_view abstract);

  // Parses, validates and runs; the process's exit status. A command added without a run
  // stops the tool first, with a line naming it (status 1).
  int main(int argc, const char* const* argv);

 private:
  struct Command {
    CLI::App* app = nullptr;
    std::function<void()> run;
    std::function<void()> validate;
  };

  // The deepest command the arguments selected so far.
  const CLI::App& selected() const;
  int usageError(const CLI::App& command, const std::string& message) const;

  std::unique_ptr<CLI::App> root_;
  std::vector<Command> commands_;
  bool verbose_ = false;
};

// The tool with the 13 commands, in their order.
void addAllCommands(ControlTool& tool);

}  // namespace zv::agentctl
