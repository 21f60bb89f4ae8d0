#include "platform/endpointsecurity/linux/ElfInterpreter.h"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace platform::es {
namespace {

constexpr std::size_t kMostProgramHeaders = 512;
constexpr std::size_t kLongestInterpreter = 4096;
constexpr std::size_t kMostDynamicEntries = 1024;
// A loader offers a few dozen symbols (glibc's) or a few thousand (musl's, the whole C library).
constexpr std::size_t kMostSymbols = std::size_t{1} << 16;
constexpr std::size_t kMostHashBuckets = std::size_t{1} << 20;
constexpr std::size_t kMostRelocationBytes = std::size_t{8} << 20;
constexpr std::size_t kChunk = 64 * 1024;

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
  std::size_t size() const { return bytes_.size(); }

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

struct Segment {
  std::uint64_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t address = 0;
  std::uint64_t fileSize = 0;
};

// The ELF header and program headers of a file the kernel would load here.
struct Elf {
  bool wide = false;
  bool bigEndian = false;
  std::uint64_t type = 0;
  std::uint64_t entry = 0;
  std::vector<Segment> segments;

  // A number of the file's width for addresses (8 bytes or 4).
  std::size_t word() const { return wide ? 8 : 4; }
  const Segment* first(std::uint64_t type) const {
    const auto found =
        std::find_if(segments.begin(), segments.end(),
                     [type](const Segment& segment) { return segment.type == type; });
    return found == segments.end() ? nullptr : &*found;
  }
};

std::optional<Elf> readElf(const ReadAt& readAt) {
  const auto header = readAt(0, 64);
  if (!header || header->size() < 52 ||
      std::memcmp(header->data(),
                  "\x7f"
                  "ELF",
                  4) != 0)
    return std::nullopt;
  Elf elf;
  elf.wide = (*header)[4] == ELFCLASS64;
  if (!elf.wide && (*header)[4] != ELFCLASS32) return std::nullopt;
  elf.bigEndian = (*header)[5] == ELFDATA2MSB;
  if (!elf.bigEndian && (*header)[5] != ELFDATA2LSB) return std::nullopt;
  const Bytes fields(*header, elf.bigEndian);
  // Only what the kernel would load names a loader it opens: an executable or a position-
  // independent one, built for this machine, with program headers of the exact size.
  const auto type = fields.number(16, 2);
  if (type != ET_EXEC && type != ET_DYN) return std::nullopt;
  elf.type = *type;
  const auto machine = fields.number(18, 2);
  if (!machine || !runsHere(elf.wide, *machine)) return std::nullopt;
  const auto entry = fields.number(24, elf.word());
  const auto tableOffset = fields.number(elf.wide ? 32 : 28, elf.word());
  const auto entrySize = fields.number(elf.wide ? 54 : 42, 2);
  const auto entryCount = fields.number(elf.wide ? 56 : 44, 2);
  const std::size_t entrySizeOfClass = elf.wide ? 56 : 32;
  if (!entry || !tableOffset || !entrySize || !entryCount || *entrySize != entrySizeOfClass ||
      *entryCount == 0 || *entryCount > kMostProgramHeaders)
    return std::nullopt;
  elf.entry = *entry;
  const std::size_t tableSize = *entrySize * *entryCount;
  const auto table = readAt(*tableOffset, tableSize);
  if (!table || table->size() < tableSize) return std::nullopt;
  const Bytes entries(*table, elf.bigEndian);
  for (std::size_t index = 0; index < *entryCount; ++index) {
    const std::size_t at = index * *entrySize;
    Segment segment;
    segment.type = entries.number(at, 4).value_or(PT_NULL);
    segment.offset = entries.number(at + (elf.wide ? 8 : 4), elf.word()).value_or(0);
    segment.address = entries.number(at + (elf.wide ? 16 : 8), elf.word()).value_or(0);
    segment.fileSize = entries.number(at + (elf.wide ? 32 : 16), elf.word()).value_or(0);
    elf.segments.push_back(segment);
  }
  return elf;
}

// The loader named by the first PT_INTERP segment; nothing when it is malformed.
std::optional<std::string> interpreterOf(const Segment& segment, const ReadAt& readAt) {
  if (segment.fileSize < 2 || segment.fileSize > kLongestInterpreter) return std::nullopt;
  auto name = readAt(segment.offset, segment.fileSize);
  // The loader's name ends with its NUL inside the segment, as the kernel requires.
  if (!name || name->size() != segment.fileSize || name->back() != '\0') return std::nullopt;
  name->resize(std::strlen(name->c_str()));
  if (name->empty()) return std::nullopt;
  return name;
}

// The bytes at the virtual addresses of a file's loadable segments, as the loader maps them.
class Image {
 public:
  Image(const Elf& elf, const ReadAt& readAt) : elf_(elf), readAt_(readAt) {}

  // Up to `size` bytes at `address`: fewer where its segment's file bytes end sooner; nothing
  // where no loadable segment holds the address.
  std::optional<std::string> at(std::uint64_t address, std::size_t size) const {
    for (const auto& segment : elf_.segments) {
      if (segment.type != PT_LOAD || address < segment.address ||
          address - segment.address >= segment.fileSize)
        continue;
      const auto available = segment.fileSize - (address - segment.address);
      return readAt_(segment.offset + (address - segment.address),
                     static_cast<std::size_t>(std::min<std::uint64_t>(size, available)));
    }
    return std::nullopt;
  }
  // `count` numbers of `width` bytes from `address`, as many as could be read.
  std::vector<std::uint64_t> numbers(std::uint64_t address, std::size_t count,
                                     std::size_t width) const {
    std::vector<std::uint64_t> values;
    const auto bytes = at(address, count * width);
    if (!bytes) return values;
    const Bytes read(*bytes, elf_.bigEndian);
    for (std::size_t index = 0; index < count; ++index) {
      const auto value = read.number(index * width, width);
      if (!value) break;
      values.push_back(*value);
    }
    return values;
  }

 private:
  const Elf& elf_;
  const ReadAt& readAt_;
};

// The dynamic section's entries this reader needs, each by its first appearance.
struct Dynamic {
  std::optional<std::uint64_t> symbols, symbolSize, hash, gnuHash;
  std::uint64_t flags = 0;  // DT_FLAGS_1
  struct Table {
    std::optional<std::uint64_t> address, size, entrySize;
    bool addends = false;
  };
  Table rela, rel, plt;
};

std::optional<Dynamic> readDynamic(const Elf& elf, const Segment& segment, const ReadAt& readAt) {
  const std::size_t entrySize = 2 * elf.word();
  const auto count = std::min<std::uint64_t>(segment.fileSize / entrySize, kMostDynamicEntries);
  const auto bytes = readAt(segment.offset, static_cast<std::size_t>(count * entrySize));
  if (!bytes) return std::nullopt;
  const Bytes entries(*bytes, elf.bigEndian);
  std::map<std::uint64_t, std::uint64_t> first;  // each tag's first value
  for (std::size_t at = 0; at + entrySize <= entries.size(); at += entrySize) {
    const auto tag = entries.number(at, elf.word());
    const auto value = entries.number(at + elf.word(), elf.word());
    if (!tag || !value || *tag == DT_NULL) break;
    first.try_emplace(*tag, *value);
  }
  const auto of = [&first](std::uint64_t tag) -> std::optional<std::uint64_t> {
    const auto found = first.find(tag);
    return found == first.end() ? std::nullopt : std::optional(found->second);
  };
  Dynamic dynamic;
  dynamic.symbols = of(DT_SYMTAB);
  dynamic.symbolSize = of(DT_SYMENT);
  dynamic.hash = of(DT_HASH);
  dynamic.gnuHash = of(DT_GNU_HASH);
  dynamic.flags = of(DT_FLAGS_1).value_or(0);
  dynamic.rela = {of(DT_RELA), of(DT_RELASZ), of(DT_RELAENT), true};
  dynamic.rel = {of(DT_REL), of(DT_RELSZ), of(DT_RELENT), false};
  dynamic.plt = {of(DT_JMPREL), of(DT_PLTRELSZ), std::nullopt,
                 of(DT_PLTREL).value_or(elf.wide ? DT_RELA : DT_REL) == DT_RELA};
  return dynamic;
}

// How many entries the dynamic symbol table has, from the hash table the loader looks symbols
// up by (GNU's, else the System V one); at most kMostSymbols.
std::optional<std::size_t> symbolCount(const Elf& elf, const Dynamic& dynamic, const Image& image) {
  if (dynamic.gnuHash) {
    const auto header = image.numbers(*dynamic.gnuHash, 4, 4);
    if (header.size() != 4 || header[0] == 0 || header[0] > kMostHashBuckets ||
        header[2] > kMostHashBuckets)
      return std::nullopt;
    const auto bucketCount = header[0];
    const auto firstHashed = header[1];
    const auto buckets = *dynamic.gnuHash + 16 + header[2] * elf.word();
    const auto starts = image.numbers(buckets, bucketCount, 4);
    if (starts.size() != bucketCount) return std::nullopt;
    const auto last = *std::max_element(starts.begin(), starts.end());
    if (last < firstHashed) return std::min<std::uint64_t>(firstHashed, kMostSymbols);
    // The last chain ends at the table's last symbol: its word has the low bit set.
    const auto chains = buckets + bucketCount * 4;
    for (auto index = last; index < kMostSymbols;) {
      const auto words = image.numbers(chains + (index - firstHashed) * 4, kChunk / 4, 4);
      if (words.empty()) return std::nullopt;
      for (const auto word : words) {
        ++index;
        if (word & 1) return index;
      }
    }
    return kMostSymbols;
  }
  if (dynamic.hash) {
    const auto header = image.numbers(*dynamic.hash, 2, 4);
    if (header.size() != 2) return std::nullopt;
    return std::min<std::uint64_t>(header[1], kMostSymbols);
  }
  return std::nullopt;
}

struct Symbol {
  bool defined = false;
  std::uint8_t binding = 0;
};

std::vector<Symbol> readSymbols(const Elf& elf, const Dynamic& dynamic, const Image& image) {
  const std::size_t size = elf.wide ? sizeof(Elf64_Sym) : sizeof(Elf32_Sym);
  std::vector<Symbol> symbols;
  if (!dynamic.symbols || dynamic.symbolSize.value_or(size) != size) return symbols;
  const auto count = symbolCount(elf, dynamic, image);
  if (!count) return symbols;
  const auto bytes = image.at(*dynamic.symbols, *count * size);
  if (!bytes) return symbols;
  const Bytes table(*bytes, elf.bigEndian);
  for (std::size_t at = 0; at + size <= table.size(); at += size) {
    const auto info = table.number(at + (elf.wide ? 4 : 12), 1).value_or(0);
    const auto section = table.number(at + (elf.wide ? 6 : 14), 2).value_or(SHN_UNDEF);
    symbols.push_back({section != SHN_UNDEF, static_cast<std::uint8_t>(info >> 4)});
  }
  return symbols;
}

bool offersSymbols(const std::vector<Symbol>& symbols) {
  return std::any_of(symbols.begin() + std::min<std::size_t>(1, symbols.size()), symbols.end(),
                     [](const Symbol& symbol) {
                       return symbol.defined &&
                              (symbol.binding == STB_GLOBAL || symbol.binding == STB_WEAK ||
                               symbol.binding == STB_GNU_UNIQUE);
                     });
}

// Whether a relocation of the table refers to a symbol the file does not define (a weak one
// may stay undefined, so it needs nothing).
bool needsSymbols(const Elf& elf, const Dynamic::Table& table, const std::vector<Symbol>& symbols,
                  const Image& image) {
  if (!table.address || !table.size) return false;
  const std::size_t entrySize = table.entrySize.value_or(elf.word() * (table.addends ? 3 : 2));
  if (entrySize < 2 * elf.word() || entrySize > 64) return false;
  const auto total = std::min<std::uint64_t>(*table.size, kMostRelocationBytes);
  const std::size_t chunk = kChunk / entrySize * entrySize;
  for (std::uint64_t done = 0; done < total; done += chunk) {
    const auto bytes =
        image.at(*table.address + done,
                 static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - done)));
    if (!bytes || bytes->empty()) return false;
    const Bytes entries(*bytes, elf.bigEndian);
    for (std::size_t at = 0; at + entrySize <= entries.size(); at += entrySize) {
      const auto info = entries.number(at + elf.word(), elf.word()).value_or(0);
      const auto index = elf.wide ? info >> 32 : info >> 8;
      if (index == 0 || index >= symbols.size()) continue;
      const auto& symbol = symbols[index];
      if (!symbol.defined && symbol.binding != STB_WEAK) return true;
    }
    if (bytes->size() < chunk) return false;
  }
  return false;
}

bool isLoader(const Elf& elf, const ReadAt& readAt) {
  const auto* dynamicSegment = elf.first(PT_DYNAMIC);
  if (elf.type != ET_DYN || elf.entry == 0 || !dynamicSegment) return false;
  const auto dynamic = readDynamic(elf, *dynamicSegment, readAt);
  // Linkers mark a position-independent program as one (a static one that exports its symbols
  // looks like a loader otherwise); a loader is a shared object, which they never mark so.
  if (!dynamic || (dynamic->flags & DF_1_PIE)) return false;
  const Image image(elf, readAt);
  const auto symbols = readSymbols(elf, *dynamic, image);
  if (!offersSymbols(symbols)) return false;
  return !needsSymbols(elf, dynamic->rela, symbols, image) &&
         !needsSymbols(elf, dynamic->rel, symbols, image) &&
         !needsSymbols(elf, dynamic->plt, symbols, image);
}

ReadAt readerOf(int fd) {
  return [fd](std::uint64_t offset, std::size_t size) -> std::optional<std::string> {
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
  };
}

}  // namespace

ProgramKind programKind(const ReadAt& readAt) {
  const auto elf = readElf(readAt);
  if (!elf) return {};
  if (const auto* interpreter = elf->first(PT_INTERP))
    return {interpreterOf(*interpreter, readAt), false, true};
  return {std::nullopt, isLoader(*elf, readAt), true};
}

std::optional<std::string> programInterpreter(const ReadAt& readAt) {
  const auto elf = readElf(readAt);
  const auto* interpreter = elf ? elf->first(PT_INTERP) : nullptr;
  return interpreter ? interpreterOf(*interpreter, readAt) : std::nullopt;
}

ProgramKind programKindOfFile(int fd) { return programKind(readerOf(fd)); }

std::optional<std::string> programInterpreterOfFile(int fd) {
  return programInterpreter(readerOf(fd));
}

}  // namespace platform::es
