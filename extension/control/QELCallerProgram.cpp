/*
 * Builds a description of a peer's program from what the system shows of it, and returns a reason
 * text at the first step that fails. The peer's code object yields the path and file identity, the
 * process's own /proc link yields a descriptor, and the digests are made through that descriptor,
 * while the arguments are read by pid. Because the pid is used along the way, the check that the
 * peer still runs has to stay last.
 */
#include "extension/control/QELCallerProgram.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "enforcement/policy/records/QELFileInfo.h"
#include "enforcement/policy/records/QELProcInfo.h"
#include "platform/codesign/CodeObject.h"
#include "platform/io/UniqueFd.h"

namespace qel {
std::expected<QELCallerProgram, std::string> QELCallerProgram::read(
    const platform::PeerCredentials& peer, const std::vector<std::string>& algorithmIds) {
  const auto code = platform::CodeObject::programOf(peer);
  if (!code) return std::unexpected(code.error().description);
  if (code->executable().empty() || !code->programFile())
    return std::unexpected(fmt::format("the program of process {} cannot be seen", peer.pid));
  // The file the process runs, through its own link: its name may name another file by now.
  const platform::UniqueFd file(
      ::open(fmt::format("/proc/{}/exe", peer.pid).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  // Device and inode together identify one file, so the descriptor counts only if it is the file
  // the code object described; a process that has switched to another program in between fails
  // here.
  if (!file || ::fstat(file.get(), &info) != 0 || info.st_dev != code->programFile()->device ||
      info.st_ino != code->programFile()->inode)
    return std::unexpected(
        fmt::format("the program of process {} cannot be opened as it runs", peer.pid));
  QELCallerProgram program{code->executable().string(), {}, {}};
  const auto record = QELFileInfo::initWithOpenFile(file.get(), program.path);
  // A failed read has a description to add; a missing record without an error leaves the message
  // without a cause.
  if (!record || !*record)
    return std::unexpected(fmt::format("the program {} cannot be read{}", program.path,
                                       record ? "" : ": " + record.error().description));
  auto hashes = (*record)->hashesWithAlgorithmIds(algorithmIds);
  if (!hashes) return std::unexpected(fmt::format("the program {} has no digests", program.path));
  program.hashes = std::move(*hashes);
  auto arguments = QELProcInfo::commandLineArgumentsOf(peer.pid);
  if (!arguments)
    return std::unexpected(fmt::format("the command line of process {} cannot be read", peer.pid));
  program.commandLine = std::move(*arguments);
  // All of it was the caller's, not a later holder's of its pid.
  if (!peer.stillRunning()) return std::unexpected(fmt::format("process {} ended", peer.pid));
  return program;
}

}  // namespace qel
