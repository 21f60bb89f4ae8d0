#include "platform/endpointsecurity/linux/ExecStage.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/io/UniqueFd.h"

namespace platform::es {
namespace {

// The function of one stack line ("[<0>] open_exec+0x26/0x60"), without a compiler's suffix
// (".isra.0", ".constprop.0").
std::string_view functionOf(std::string_view line) {
  const auto start = line.find("] ");
  if (start == std::string_view::npos) return {};
  auto name = line.substr(start + 2);
  name = name.substr(0, name.find_first_of("+. \n"));
  return name;
}

std::optional<std::string> readWhole(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto count = ::read(fd.get(), buffer, sizeof buffer);
    if (count < 0) return std::nullopt;
    if (count == 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace

ExecStage execStageOfStack(std::string_view stack) {
  bool inExec = false;
  std::string_view callee;
  while (!stack.empty()) {
    const auto end = stack.find('\n');
    const auto function = functionOf(stack.substr(0, end));
    stack.remove_prefix(end == std::string_view::npos ? stack.size() : end + 1);
    // Innermost frame first: open_exec called by an ELF loader is a program's own loader.
    if (callee == "open_exec" && function.starts_with("load_elf"))
      return ExecStage::OpensProgramLoader;
    if (function == "alloc_bprm" || function == "do_execveat_common" ||
        function == "__do_execve_file" || function == "bprm_execve")
      inExec = true;
    callee = function;
  }
  return inExec ? ExecStage::OpensProgram : ExecStage::NotInExec;
}

std::optional<ExecStage> execStageOfProcess(pid_t pid) {
  const auto tasks = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(tasks.c_str()), ::closedir);
  if (!folder) return std::nullopt;
  std::optional<ExecStage> found;
  bool readAny = false;
  while (const auto* entry = ::readdir(folder.get())) {
    if (entry->d_name[0] == '.') continue;
    const auto stack = readWhole(tasks + "/" + entry->d_name + "/stack");
    if (!stack) continue;  // a thread that ended meanwhile
    readAny = true;
    const auto stage = execStageOfStack(*stack);
    if (stage == ExecStage::NotInExec) continue;
    if (found) return ExecStage::SeveralExecs;
    found = stage;
  }
  if (!readAny) return std::nullopt;
  return found.value_or(ExecStage::NotInExec);
}

bool kernelStacksReadable() { return readWhole("/proc/thread-self/stack").has_value(); }

}  // namespace platform::es
