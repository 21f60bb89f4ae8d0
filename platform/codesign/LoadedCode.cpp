/*
 * Judges a process by its executable regions, read beforehand by the caller. The regions are taken
 * in order and the first unacceptable one decides the error, so later ones go unreported. Regions
 * without a file are settled by their source alone; file regions go on to the checks of content,
 * identity and ownership.
 */
#include "platform/codesign/LoadedCode.h"

#include <fmt/format.h>
#include <sys/stat.h>

namespace platform {
namespace {

using Source = ExecutableMapping::Source;

// Mode 0644 passes for root; 0664 fails, since 0664 & 0022 leaves 0020.
bool onlyRootMayWrite(uid_t owner, mode_t mode) {
  return owner == 0 && (mode & (S_IWGRP | S_IWOTH)) == 0;
}

// An absent count is taken as 0, so only a known private copy counts as a change.
bool changedInMemory(const ExecutableMapping& mapping) {
  return mapping.anonymousKiB.value_or(0) > 0;
}

std::string nameOf(const ExecutableMapping& mapping) {
  return mapping.path.empty() ? mapping.range : mapping.path;
}

}  // namespace

std::expected<void, CodeSignError> checkLoadedCode(pid_t pid,
                                                   std::span<const ExecutableMapping> mappings) {
  const auto refuse = [&](const ExecutableMapping& mapping, std::string_view why) {
    return std::unexpected(makeCodeSignError(
        CodeSignError::Code::untrustedCode,
        fmt::format("Process {} runs code from {}{}.", pid, nameOf(mapping), why)));
  };
  for (const auto& mapping : mappings) {
    switch (mapping.source) {
      case Source::kernel:
        continue;
      case Source::anonymous:
        return refuse(mapping, ", memory that no file backs");
      case Source::memoryFile:
        return refuse(mapping, ", a file that exists only in memory");
      case Source::file:
        break;
    }
    // A package upgrade leaves every running program mapping the file it replaced: that file
    // is judged as the one at the path would be, when it can still be read.
    if (mapping.deleted && !mapping.file)
      return std::unexpected(makeCodeSignError(
          CodeSignError::Code::loadedCodeReplaced,
          fmt::format("Process {} runs code from {}, which was removed or replaced after it was "
                      "loaded (a package upgrade?): restart the program.",
                      pid, mapping.path)));
    if (changedInMemory(mapping)) return refuse(mapping, ", which was changed in memory");
    if (!mapping.file) return refuse(mapping, ", which cannot be inspected");
    const auto& file = *mapping.file;
    // A deleted mapping is exempt, as its path now names another file or none.
    if (!mapping.deleted && !file.samePathAndFile)
      return refuse(mapping, ", which is not the file now at that path");
    if (!onlyRootMayWrite(file.owner, file.mode))
      return refuse(mapping, ", which others than root can change");
    // Whoever can write to the folder could swap the file, however strict its own mode.
    if (!onlyRootMayWrite(file.folderOwner, file.folderMode))
      return refuse(mapping, ", in a folder that others than root can change");
  }
  // An empty list also ends here, so callers must make sure the memory map was read.
  return {};
}

}  // namespace platform
