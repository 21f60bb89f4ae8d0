#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>

#include "platform/process/ProgramCommandLine.h"

namespace platform {

// Parses a command line with CLI11 and answers as every program of the agent does: "--help"
// prints the usage on standard output (status 0), "--version" the name and version (0), a bad
// argument the error and the usage on standard error (status 2). Gives the status to end with,
// or nothing when the program goes on. Only programs that link CLI11 include this.
inline std::optional<int> parseCommandLine(CLI::App& app, int argc, char** argv) {
  app.set_version_flag(
      "--version", std::string(app.get_name()) + " " + std::string(ProgramCommandLine::version()));
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::CallForHelp& answer) {
    return app.exit(answer);
  } catch (const CLI::CallForAllHelp& answer) {
    return app.exit(answer);
  } catch (const CLI::CallForVersion& answer) {
    return app.exit(answer);
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "%s: %s\n%s", app.get_name().c_str(), error.what(), app.help().c_str());
    return ProgramCommandLine::kUsageError;
  }
}

}  // namespace platform
