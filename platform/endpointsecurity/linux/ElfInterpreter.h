#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform::es {

// Reads `size` bytes at `offset`; fewer (or none) when the file ends sooner.
using ReadAt = std::function<std::optional<std::string>(std::uint64_t offset, std::size_t size)>;

// The program loader an ELF executable names (its PT_INTERP segment), or nothing for a file
// that is not ELF, names none (a static program, a script) or names it in a malformed way, and
// for one the kernel would refuse before opening its loader: a type other than an executable
// or a position-independent one, another machine's code, program headers of another size.
// Every count, size and offset comes from the file and is bounded before it is used.
std::optional<std::string> programInterpreter(const ReadAt& readAt);

// The same through positioned reads of an open file (the position is left alone).
std::optional<std::string> programInterpreterOfFile(int fd);

}  // namespace platform::es
