#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Boot jobs run when the machine starts; logon jobs when a user logs in.
enum class JobKind { boot, logon };

// Which job a job file stands for: its label (the file's name without ".plist") and its kind
// (by its folder). Labels are letters, digits, dots, hyphens and underscores only, since every
// backend names files after them.
struct JobIdentity {
  std::string label;
  JobKind kind = JobKind::boot;

  static std::expected<JobIdentity, std::string> of(const std::filesystem::path& jobFile);

  friend bool operator==(const JobIdentity&, const JobIdentity&) = default;
};

// What a job file asks the service manager to run.
struct JobDefinition {
  JobIdentity identity;
  // The first is the program's logical path: a bare name ("zvagentctl") is the agent's program
  // of that name in the install folder, never one found on PATH.
  std::vector<std::string> programArguments;
  std::optional<std::string> workingDirectory;

  // The file's "Label" must match its name; "ProgramArguments" must hold the program.
  static std::expected<JobDefinition, std::string> read(const std::filesystem::path& jobFile);
};

}  // namespace platform
