#include "platform/endpointsecurity/linux/ElfInterpreter.h"

#include <elf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::es {
namespace {

constexpr std::uint32_t kProgramInterpreter = 3;  // PT_INTERP
constexpr std::size_t kMostProgramHeaders = 512;
constexpr std::size_t kLongestInterpreter = 4096;

class Bytes {
 public:
  Bytes(const std::string& bytes, bool bigEndian) : bytes_(bytes), bigEndian_(bigEndian) {}
  // Reads a little- or big-endian number of `width` bytes at `at`; nothing past the end.
  std::optional<std::uint64_t> number(std::size_t at, std::size_t width) const {
    if (at > bytes_.size() || width > bytes_.size() - at) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const auto byte = static_cast<unsigned char>(bytes_[at + (bigEndian_ ? i : width - 1 - i)]);
      value = value << 8 | byte;
    }
    return value;
  }

 private:
  const std::string& bytes_;
  bool bigEndian_;
};

// Whether this kernel loads programs of this class and machine: its own, and the 32-bit ones it
// runs beside them.
bool runsHere(bool wide, std::uint64_t machine) {
#if defined(__x86_64__)
  return wide ? machine == EM_X86_64 : machine == EM_386 || machine == EM_X86_64;
#elif defined(__aarch64__)
  return wide ? machine == EM_AARCH64 : machine == EM_ARM;
#elif defined(__i386__)
  return !wide && machine == EM_386;
#elif defined(__arm__)
  return !wide && machine == EM_ARM;
#elif defined(__riscv)
  return machine == EM_RISCV;
#elif defined(__powerpc64__)
  return wide ? machine == EM_PPC64 : machine == EM_PPC;
#elif defined(__s390x__)
  return machine == EM_S390;
#else
  return true;
#endif
}

}  // namespace

std::optional<std::string> programInterpreter(const ReadAt& readAt) {
  const auto header = readAt(0, 64);
  if (!header || header->size() < 52 ||
      std::memcmp(header->data(),
                  "\x7f"
                  "ELF",
                  4) != 0)
    return std::nullopt;
  const bool wide = (*header)[4] == 2;  // ELFCLASS64
  if (!wide && (*header)[4] != 1) return std::nullopt;
  const bool bigEndian = (*header)[5] == 2;
  if (!bigEndian && (*header)[5] != 1) return std::nullopt;
  const Bytes fields(*header, bigEndian);
  // Only what the kernel would load names a loader it opens: an executable or a position-
  // independent one, built for this machine, with program headers of the exact size.
  const auto type = fields.number(16, 2);
  if (type != ET_EXEC && type != ET_DYN) return std::nullopt;
  const auto machine = fields.number(18, 2);
  if (!machine || !runsHere(wide, *machine)) return std::nullopt;

  const auto tableOffset = fields.number(wide ? 32 : 28, wide ? 8 : 4);
  const auto entrySize = fields.number(wide ? 54 : 42, 2);
  const auto entryCount = fields.number(wide ? 56 : 44, 2);
  const std::size_t entrySizeOfClass = wide ? 56 : 32;
  if (!tableOffset || !entrySize || !entryCount || *entrySize != entrySizeOfClass ||
      *entryCount == 0 || *entryCount > kMostProgramHeaders)
    return std::nullopt;
  const std::size_t tableSize = *entrySize * *entryCount;
  const auto table = readAt(*tableOffset, tableSize);
  if (!table || table->size() < tableSize) return std::nullopt;
  const Bytes entries(*table, bigEndian);

  for (std::size_t index = 0; index < *entryCount; ++index) {
    const std::size_t at = index * *entrySize;
    if (entries.number(at, 4) != kProgramInterpreter) continue;
    const auto offset = entries.number(at + (wide ? 8 : 4), wide ? 8 : 4);
    const auto size = entries.number(at + (wide ? 32 : 16), wide ? 8 : 4);
    if (!offset || !size || *size < 2 || *size > kLongestInterpreter) return std::nullopt;
    auto name = readAt(*offset, *size);
    // The loader's name ends with its NUL inside the segment, as the kernel requires.
    if (!name || name->size() != *size || name->back() != '\0') return std::nullopt;
    name->resize(std::strlen(name->c_str()));
    if (name->empty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

std::optional<std::string> programInterpreterOfFile(int fd) {
  return programInterpreter(
      [fd](std::uint64_t offset, std::size_t size) -> std::optional<std::string> {
        std::string bytes(size, '\0');
        std::size_t done = 0;
        while (done < size) {
          const auto count =
              ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
          if (count < 0 && errno == EINTR) continue;
          if (count < 0) return std::nullopt;
          if (count == 0) break;
          done += static_cast<std::size_t>(count);
        }
        bytes.resize(done);
        return bytes;
      });
}

}  // namespace platform::es
