/*
 * Turns the text of kernel stacks under /proc into the exec stage of a process. The per-process
 * function lists the threads, has the text parser classify each one's stack and merges the
 * results. The threads are read one after another, so the answer is no snapshot of a single
 * moment.
 */
#include "platform/endpointsecurity/linux/ExecStage.h"

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/process/ProcStat.h"

namespace platform::es {
namespace {

// The function of one stack line ("[<0>] open_exec+0x26/0x60"), without a compiler's suffix
// (".isra.0", ".constprop.0").
std::string_view functionOf(std::string_view line) {
  const auto start = line.find("] ");
  if (start == std::string_view::npos) return {};
  auto name = line.substr(start + 2);
  // Cuts at the offset or the suffix, whichever comes first: "load_elf_binary.isra.0+0x26/0x60"
  // gives "load_elf_binary".
  name = name.substr(0, name.find_first_of("+. \n"));
  return name;
}

}  // namespace

ExecStage execStageOfStack(std::string_view stack) {
  if (stack.empty()) return ExecStage::Running;
  bool inExec = false;
  std::string_view callee;
  while (!stack.empty()) {
    const auto end = stack.find('\n');
    const auto function = functionOf(stack.substr(0, end));
    // A last line without a newline takes all that is left, which ends the loop.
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
  bool running = false;
  while (const auto* entry = ::readdir(folder.get())) {
    if (entry->d_name[0] == '.') continue;
    const auto stack = readProcEntry(pid, std::string("task/") + entry->d_name + "/stack");
    if (!stack) continue;  // a thread that ended meanwhile
    readAny = true;
    const auto stage = execStageOfStack(*stack);
    running = running || stage == ExecStage::Running;
    if (stage == ExecStage::NotInExec || stage == ExecStage::Running) continue;
    // A second thread in an exec settles the result, so the remaining threads are not read.
    if (found) return ExecStage::SeveralExecs;
    found = stage;
  }
  if (!readAny) return std::nullopt;
  // An exec found outweighs running threads; without one, a single running thread gives Running,
  // as its stack could hide an exec.
  return found.value_or(running ? ExecStage::Running : ExecStage::NotInExec);
}

// Tries the calling thread's own stack; only whether the read succeeds counts, not its text.
bool kernelStacksReadable() { return readProcEntry(::gettid(), "stack").has_value(); }

}  // namespace platform::es
