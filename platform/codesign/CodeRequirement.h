#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/CodeObject.h"
#include "platform/codesign/CodeSignError.h"

namespace platform {

// What a caller must be to be let in. It stands in for a code requirement: a program file that
// only root can change, plus the uid where the caller is always root. Whatever requirement is
// given, a caller with a traced thread, one started with loader-injection variables (unless it
// runs in secure-execution mode, where the loader ignores them) and one that runs code others
// than root could have written never meets it; nor does an agent program that runs as a user
// without the group it is installed set-group-id to, which alone keeps that user out of it.
struct CodeRequirement {
  // One of the agent's programs: inside the install folder, or named by the trusted-programs
  // file under the settings folder.
  bool agentPrograms = false;
  // Further programs by path, for the system programs that play a role of their own (sudo).
  std::vector<std::filesystem::path> programs;
  // The caller's effective uid, where it is always the same (root for the companion daemons).
  std::optional<uid_t> uid;
  // The program's file name, where only one of the agent's programs may call.
  std::optional<std::string> fileName;

  static CodeRequirement agentProgram();
  static CodeRequirement program(std::filesystem::path path);
  CodeRequirement withUid(uid_t value) const;
  CodeRequirement named(std::string_view name) const;

  // Whether a program lies inside the install folder (which only root can change).
  static bool isInstalledProgram(const std::filesystem::path& executable);

  // "agent program or program \"/usr/bin/sudo\", uid 0" (", named \"Trelvan\""), for log lines.
  std::string text() const;

  // Whether the program meets the requirement. The trusted-programs file is read anew on every
  // check; when it is there but unsafe (not root's, writable by others) no caller meets an
  // agent-program requirement. An object read without its loaded code never meets it.
  std::expected<void, CodeSignError> check(const CodeObject& code) const;
  // The check of a running caller, cheapest first: its program, environment and tracer are
  // judged before its memory map is read (a process with tens of thousands of mappings takes
  // the better part of a second to read), so a caller that is no agent program costs only a few
  // small reads. `read` receives what was read of the caller, for log lines, and stays empty
  // when the caller could not be read at all.
  std::expected<void, CodeSignError> checkPeer(const PeerCredentials& peer,
                                               std::optional<CodeObject>* read = nullptr) const;

  // The root-owned list of further agent programs, one absolute path a line ('#' comments).
  // Tests and the demo list the programs of the build folder here.
  static constexpr std::string_view kTrustedProgramsFile = "/etc/velmora/trusted-programs";

 private:
  // Everything but the loaded code, then the loaded code alone.
  std::expected<void, CodeSignError> checkProgram(const CodeObject& code) const;
  static std::expected<void, CodeSignError> checkLoaded(const CodeObject& code);
  // Whether the kernel keeps the user of an agent program that runs as a user out of it.
  static std::expected<void, CodeSignError> checkProtection(const CodeObject& code);
};

}  // namespace platform
