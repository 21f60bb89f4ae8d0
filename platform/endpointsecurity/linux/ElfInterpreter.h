#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform::es {

// Reads `size` bytes at `offset`; fewer (or none) when the file ends sooner.
using ReadAt = std::function<std::optional<std::string>(std::uint64_t offset, std::size_t size)>;

// What an ELF file is to a launch.
struct ProgramKind {
  // The program loader it names (its PT_INTERP segment); nothing for a file that is not ELF,
  // names none (a static program, a script) or names it in a malformed way, and for one the
  // kernel would refuse before opening its loader: a type other than an executable or a
  // position-independent one, another machine's code, program headers of another size.
  std::optional<std::string> interpreter;
  // Whether it is a program loader itself, known by what it is rather than by its name: a
  // position-independent object the kernel starts with no loader of its own (an entry point, no
  // PT_INTERP) that offers symbols to other objects (its dynamic symbol table defines some) and
  // needs none from them (no relocation refers to a symbol it does not define). So is every
  // glibc and musl loader, and a copy of one however renamed or patched; a static
  // position-independent program offers nothing or, exporting its symbols, is marked by its
  // linker as a program (DF_1_PIE, which no shared object carries), an ordinary library needs
  // its C library, and the C library itself names a loader. A file written to be a loader without
  // looking like one is code that maps and runs a program itself, which no launch event shows.
  bool loader = false;
  // An ELF program the kernel runs itself, with a loader or without: once its exec succeeds, the
  // process's executable is the program (a script's is its interpreter, launched on its own).
  bool elf = false;
  bool operator==(const ProgramKind&) const = default;
};

// Every count, size and offset comes from the file and is bounded before it is used; what is
// too large to read in full is judged on the part read, and is a loader only when that part
// shows one.
ProgramKind programKind(const ReadAt& readAt);
// The loader a program names, reading no more of the file than that takes.
std::optional<std::string> programInterpreter(const ReadAt& readAt);

// The same through positioned reads of an open file (the position is left alone).
ProgramKind programKindOfFile(int fd);
std::optional<std::string> programInterpreterOfFile(int fd);

}  // namespace platform::es
