/*
 * Parses the arguments with CLI11, finds the command they select and turns its outcome into output
 * and an exit status. addCommand and addGroup must have filled the parser before main runs; main
 * then checks the table, parses, validates and runs, in that order. The parser and the table are
 * linked by the address of the subcommand: a selection with an entry is run, and one without, the
 * root or a group, prints its help.
 */
#include "agentctl/frame/ControlTool.h"

#include <cstdio>
#include <iostream>

#include "agentctl/frame/ToolErrors.h"
#include "base/config/names/Constants.h"

namespace zv::agentctl {
namespace {

std::string versionText() {
  return std::string(Constants::ZVAgentCtl::commandName) + " version " + ZV_AGENTCTL_VERSION;
}

}  // namespace

ControlTool::ControlTool()
    : root_(std::make_unique<CLI::App>("ZV Agent Control",
                                       std::string(Constants::ZVAgentCtl::commandName))) {
  root_->set_version_flag("--version", versionText());
  // Zero is allowed so that the bare tool reaches its help instead of a parse error; more than one
  // subcommand is refused.
  root_->require_subcommand(0, 1);
}

CLI::App& ControlTool::addCommand(CLI::App& parent, std::string_view name,
                                  std::string_view abstract, std::function<void()> run,
                                  std::function<void()> validate) {
  auto* command = parent.add_subcommand(std::string(name), std::string(abstract));
  // The commands share this one field. The parser keeps a reference to it, which stays valid
  // because a ControlTool cannot be copied or moved.
  command->add_flag("-v,--verbose", verbose_, "Display verbose data.");
  // An empty validate is allowed and skipped later, while an empty run makes main stop at once.
  commands_.push_back({command, std::move(run), std::move(validate)});
  return *command;
}

CLI::App& ControlTool::addGroup(CLI::App& parent, std::string_view name,
                                std::string_view abstract) {
  auto* group = parent.add_subcommand(std::string(name), std::string(abstract));
  group->require_subcommand(0, 1);
  return *group;
}

const CLI::App& ControlTool::selected() const {
  // get_subcommands() without arguments gives those the parser has met, not those declared. "log
  // export" leads from the root to log and then to export.
  const CLI::App* command = root_.get();
  while (!command->get_subcommands().empty()) command = command->get_subcommands().front();
  return *command;
}

int ControlTool::usageError(const CLI::App& command, const std::string& message) const {
  // Builds the full command path from the inside out: "export" becomes "log export", and then the
  // root's name goes in front.
  std::string path = command.get_name();
  for (const auto* parent = command.get_parent(); parent; parent = parent->get_parent())
    path = parent->get_name() + " " + path;
  std::fprintf(stderr, "Error: %s\n%s", message.c_str(),
               CLI::Formatter().make_usage(&command, path).c_str());
  return kUsageStatus;
}

int ControlTool::main(int argc, const char* const* argv) {
  // The table is the tool's whole start-up: a command that cannot run stops it before anything.
  for (const auto& command : commands_)
    if (!command.run) {
      std::fprintf(stderr, "%s cannot start: the command '%s' has nothing to run\n",
                   std::string(Constants::ZVAgentCtl::commandName).c_str(),
                   command.app->get_name().c_str());
      return 1;
    }
  // The help and version requests are themselves ParseErrors in CLI11, so their handlers must
  // stand before the general one. Otherwise asking for help would end as a usage error.
  try {
    root_->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << root_->help() << std::flush;
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << root_->help("", CLI::AppFormatMode::All) << std::flush;
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::cout << versionText() << std::endl;
    return 0;
  } catch (const CLI::ParseError& error) {
    // After a failed parse, selected() gives the command reached so far, so the usage shown
    // belongs to the level of the mistake.
    return usageError(selected(), error.what());
  }
  const auto& chosen = selected();
  for (const auto& command : commands_) {
    // Groups are not in the table, so for a group alone the loop ends without a match and the help
    // below is printed.
    if (command.app != &chosen) continue;
    try {
      // Validation has its own try block, so its failure returns with the usage text before the
      // run has had any effect.
      if (command.validate) command.validate();
    } catch (const ValidationError& error) {
      return usageError(chosen, error.what());
    }
    try {
      command.run();
    } catch (const CommandError& error) {
      // Standard output is flushed first so that progress lines appear before the error when both
      // streams go to the same place.
      std::fflush(stdout);
      std::fprintf(stderr, "Error: %s\n", error.what());
      return 1;
    } catch (const ExitCode& code) {
      std::fflush(stdout);
      return code.status;
    }
    std::fflush(stdout);
    return 0;
  }
  // The root or a group alone: its help.
  std::cout << chosen.help() << std::flush;
  return 0;
}

}  // namespace zv::agentctl
