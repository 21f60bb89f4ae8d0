/*
 * Judges whether a running process is a program the caller may accept, and names the reason when
 * it is not. A requirement is built by value, then run through checkPeer, or through check on a
 * process that was already read. Both judge the program first (tracer, loader variables, uid,
 * path, file) and the code it has mapped last, and the first failure ends the check. checkPeer
 * reads the mappings only once the program has passed, so refusing a stranger stays cheap.
 */
#include "platform/codesign/CodeRequirement.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/codesign/LoadedCode.h"
#include "platform/files/FileTrust.h"
#include "platform/io/UniqueFd.h"
#include "platform/root/SystemRoot.h"

namespace platform {
namespace {

using Code = CodeSignError::Code;

// The owner's write bit is not looked at, so a caller has to test the owner too. Mode 0644 gives
// false, 0664 and 0646 give true.
bool writableByOthers(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// The path still names the very file the process runs.
bool pathIsRunningFile(const std::filesystem::path& path, const ProgramFile& running) {
  // lstat does not follow a link, so a link put at the path is compared by its own inode and does
  // not match. The device is needed because inode numbers are unique only within one file system.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && info.st_dev == running.device &&
         info.st_ino == running.inode;
}

// Works on the text of the paths alone, so both must be canonical already. Against "/a/b",
// "/a/b/c" gives "c" and is inside, "/a/bc" gives "../bc" and is not, and the folder itself gives
// "." and is not.
bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

std::filesystem::path canonicalOrSelf(const std::filesystem::path& path) {
  std::error_code error;
  auto result = std::filesystem::weakly_canonical(path, error);
  return error ? path.lexically_normal() : result;
}

// A missing file is an empty list, while a file that cannot be opened, that others could change or
// that names a relative path is an error. One bad entry spoils the whole list.
std::expected<std::vector<std::filesystem::path>, CodeSignError> readTrustedPrograms() {
  const auto file = SystemRoot::resolve(CodeRequirement::kTrustedProgramsFile);
  // O_NOFOLLOW makes the open fail when the last part of the path is a link, which ends in the
  // unusable error below.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd && errno == ENOENT) return std::vector<std::filesystem::path>{};
  const auto unusable = [&](std::string_view why) {
    return std::unexpected(
        makeCodeSignError(Code::requirementUnusable,
                          fmt::format("The trusted-programs file {} {}.", file.string(), why)));
  };
  if (!fd) return unusable(fmt::format("cannot be opened: {}", std::strerror(errno)));
  struct stat info {};
  // Asked of the open descriptor, not of the path, so the file judged here is the one read below
  // even if the path is renamed meanwhile.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
      writableByOthers(info))
    return unusable("is not a regular file that only root can change");
  std::string text;
  char buffer[4096];
  for (ssize_t count; (count = ::read(fd.get(), buffer, sizeof buffer)) > 0;)
    text.append(buffer, count);
  std::vector<std::filesystem::path> programs;
  size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Without a final newline, end is the text's size, so start moves past it and the loop ends.
    start = end + 1;
    // On a line of blanks find_first_not_of gives npos and everything is erased. The next search
    // then gives npos too, and npos + 1 wraps to 0, which is a valid position in the empty string.
    line.erase(0, line.find_first_not_of(" \t"));
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() != '/') return unusable(fmt::format("names a relative path \"{}\"", line));
    programs.push_back(canonicalOrSelf(line));
  }
  return programs;
}

bool isAgentProgram(const CodeObject& code, const std::vector<std::filesystem::path>& trusted) {
  const auto& exe = code.executable();
  return CodeRequirement::isInstalledProgram(exe) ||
         std::find(trusted.begin(), trusted.end(), exe) != trusted.end();
}

// The paths are resolved at check time, since program() stores them as given. A path that leads
// through a link still matches the resolved executable.
bool isListedProgram(const CodeObject& code, const std::vector<std::filesystem::path>& programs) {
  return std::any_of(programs.begin(), programs.end(), [&](const auto& program) {
    return canonicalOrSelf(program) == code.executable();
  });
}

}  // namespace

bool CodeRequirement::isInstalledProgram(const std::filesystem::path& executable) {
  return isInside(executable, canonicalOrSelf(SystemRoot::resolve(SystemRoot::kInstallFolder)));
}

CodeRequirement CodeRequirement::agentProgram() {
  CodeRequirement requirement;
  requirement.agentPrograms = true;
  return requirement;
}

CodeRequirement CodeRequirement::program(std::filesystem::path path) {
  CodeRequirement requirement;
  requirement.programs.push_back(std::move(path));
  return requirement;
}

// Narrows a copy, so a requirement shared between callers keeps its meaning.
CodeRequirement CodeRequirement::withUid(uid_t value) const {
  CodeRequirement requirement = *this;
  requirement.uid = value;
  return requirement;
}

CodeRequirement CodeRequirement::named(std::string_view name) const {
  CodeRequirement requirement = *this;
  requirement.fileName = std::string(name);
  return requirement;
}

std::string CodeRequirement::text() const {
  std::vector<std::string> choices;
  if (agentPrograms) choices.emplace_back("agent program");
  for (const auto& program : programs)
    choices.push_back(fmt::format("program \"{}\"", program.string()));
  std::string result = choices.empty() ? "nothing" : fmt::format("{}", fmt::join(choices, " or "));
  if (uid) result += fmt::format(", uid {}", *uid);
  if (fileName) result += fmt::format(", named \"{}\"", *fileName);
  return result;
}

// For a visible program the mappings must have been read into the object beforehand, or
// checkLoaded refuses with executableUnreadable.
std::expected<void, CodeSignError> CodeRequirement::check(const CodeObject& code) const {
  if (auto program = checkProgram(code); !program) return program;
  return checkLoaded(code);
}

std::expected<void, CodeSignError> CodeRequirement::checkLoaded(const CodeObject& code) {
  // A hidden program shows no mappings to judge. This passes only because checkProgram has already
  // decided whether a hidden program is acceptable, so it must not serve as a verdict alone.
  if (code.executableHidden()) return {};
  if (!code.loadedCodeRead())
    return std::unexpected(makeCodeSignError(
        Code::executableUnreadable,
        fmt::format("The code that process {} has loaded was not read.", code.pid())));
  return checkLoadedCode(code.pid(), code.executableMappings());
}

std::expected<void, CodeSignError> CodeRequirement::checkPeer(
    const PeerCredentials& peer, std::optional<CodeObject>* read) const {
  auto code = CodeObject::programOf(peer);
  if (!code) return std::unexpected(code.error());
  // Moves the object out to the caller, also on refusal, so nothing may use code after this runs.
  // In the last return checkLoaded is evaluated first, as the argument.
  const auto report = [&](std::expected<void, CodeSignError> result) {
    if (read) *read = std::move(*code);
    return result;
  };
  if (auto program = checkProgram(*code); !program) return report(program);
  if (auto loaded = code->readLoadedCode(); !loaded) return report(loaded);
  return report(checkLoaded(*code));
}

std::expected<void, CodeSignError> CodeRequirement::checkProgram(const CodeObject& code) const {
  std::vector<std::filesystem::path> trusted;
  // Read before anything is asked of the process, so an unusable list refuses even programs in the
  // install folder.
  if (agentPrograms) {
    auto list = readTrustedPrograms();
    if (!list) return std::unexpected(list.error());
    trusted = std::move(*list);
  }
  const auto notMet = [&](std::string why) {
    return std::unexpected(makeCodeSignError(Code::requirementNotMet, std::move(why)));
  };
  if (code.tracerPid() != 0)
    return std::unexpected(makeCodeSignError(
        Code::processTraced, fmt::format("Thread {} of process {} is being traced by process {}.",
                                         code.tracedThread(), code.pid(), code.tracerPid())));
  // The loader ignores these variables in a set-id program; what it loaded is judged last.
  if (!code.secureExecution() && !code.loaderVariables().empty())
    return std::unexpected(makeCodeSignError(
        Code::loaderInjection, fmt::format("Process {} was started with {}.", code.pid(),
                                           fmt::join(code.loaderVariables(), ", "))));
  if (uid && code.uid() != *uid)
    return notMet(
        fmt::format("Process {} runs as uid {}, not as uid {}.", code.pid(), code.uid(), *uid));
  // A non-dumpable root process shows nothing but its uid, and root can change any program. A
  // program of this user protected as this process is shows nothing either, for the same
  // reason the user sees nothing of this process.
  if (code.executableHidden()) {
    if (code.uid() == 0) return {};
    // The file name of a hidden program cannot be compared, so a requirement that names one is not
    // met here.
    if (agentPrograms && code.sharesProtection() && !fileName) return {};
    return notMet(fmt::format("The program of process {} cannot be seen.", code.pid()));
  }
  const bool listed = isListedProgram(code, programs);
  // A program named outright is not counted as an agent program, even when it is one, and so skips
  // the protection check below.
  const bool agent = !listed && agentPrograms && isAgentProgram(code, trusted);
  if (!(agent || listed) || (fileName && code.executable().filename() != *fileName))
    return notMet(fmt::format("The program {} is not {}.", code.executable().string(), text()));
  if (!code.programFile() || !pathIsRunningFile(code.executable(), *code.programFile()))
    return std::unexpected(
        makeCodeSignError(Code::executableReplaced,
                          fmt::format("The program {} was replaced after process {} started: "
                                      "restart the program.",
                                      code.executable().string(), code.pid())));
  if (!onlyRootCanChange(code.executable()))
    return notMet(fmt::format("The program {} can be changed by others than root.",
                              code.executable().string()));
  if (agent && code.uid() != 0) return checkProtection(code);
  return {};
}

// A program that runs as a user is that user's to trace, read and steer, unless the kernel
// keeps the user out of it. The agent's programs that run as users are installed set-group-id
// to a group of the agent's own: the kernel gives that group only at an exec nobody traces (and
// then marks the process secure-execution), and from then on keeps the user's ptrace, memory
// reads and descriptor copies out. Root's processes are out of every user's reach anyway.
std::expected<void, CodeSignError> CodeRequirement::checkProtection(const CodeObject& code) {
  const auto unprotected = [&](std::string why) {
    return std::unexpected(makeCodeSignError(Code::unprotected, std::move(why)));
  };
  // Relies on checkProgram having refused a process without a program file before it calls this.
  const auto& file = *code.programFile();
  // Both bits count, because an exec ignores set-group-id on a file without group execute.
  if ((file.mode & S_ISGID) == 0 || (file.mode & S_IXGRP) == 0)
    return unprotected(fmt::format(
        "The program {} is not installed set-group-id: process {} is its user's to steer.",
        code.executable().string(), code.pid()));
  // Groups that could not be read count as not running with the group. With file group 900, a
  // process whose effective group is 1000 is refused.
  const bool runsWithTheGroup = code.gid() == file.group && code.groups() &&
                                code.groups()->effective == file.group && code.secureExecution();
  if (!runsWithTheGroup)
    return unprotected(fmt::format(
        "Process {} does not run with the group {} of its program {} (it was started under a "
        "tracer, or gave the group up): it is its user's to steer.",
        code.pid(), file.group, code.executable().string()));
  return {};
}

}  // namespace platform
