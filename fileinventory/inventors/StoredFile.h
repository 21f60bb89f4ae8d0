#pragma once

#include <expected>
#include <filesystem>
#include <system_error>
#include <vector>

#include "fileinventory/macho/MachOExecutable.h"
#include "platform/io/UniqueFd.h"

// How the inventors open a file the database named. Its stored folder is canonical and its
// name was resolved when it was recorded, so the path reaches that file or nothing: no link
// is followed at any component (one put there since could lead to a root-only file whose bytes
// would go to the server), nothing blocks, and only a regular file opens (a FIFO, socket or
// device in its place gives nothing).
namespace zv::fileinventory::StoredFile {

std::expected<platform::UniqueFd, std::error_code> open(const std::filesystem::path& file);

// The file's Mach-O slices (x86_64, then arm64), all read from the one file opened here; none
// when it does not open or is no Mach-O executable.
std::vector<MachOExecutable> slices(const std::filesystem::path& file);

}  // namespace zv::fileinventory::StoredFile
