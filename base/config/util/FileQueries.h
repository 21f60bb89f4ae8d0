#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

// Questions about files that filters and inventory ask again and again.
namespace zv::FileQueries {

// Whether something exists at the path (a dangling link counts as missing).
bool checkFileExists(const std::filesystem::path& path);
bool isRegularFile(const std::filesystem::path& path);
bool isDirectory(const std::filesystem::path& path);
bool isSymbolicLink(const std::filesystem::path& path);
// A folder ending in ".app", ".xpc" or ".appex" with "Contents/Info.plist" inside.
bool isApplicationBundle(const std::filesystem::path& path);
// The latest modification inside a bundle, else the item's own; the epoch when unreadable.
std::chrono::system_clock::time_point lastWriteTime(const std::filesystem::path& path);

// The path with every link and "." or ".." resolved. The most recently asked paths are
// remembered (kCanonicalPathCacheSize of them), so the few folders that filters ask for over and
// over cost no file system query, while a scan that asks for every file of a disk keeps no more
// than that. A path that cannot be resolved (it does not exist yet) is returned as given, not
// remembered.
inline constexpr std::size_t kCanonicalPathCacheSize = 4096;
std::string canonicalPath(const std::string& path);

// A new folder in the temporary folder named `preferredName`, "name-1", "name-2"... (a random
// GUID when no name is given). Mode 0700: such folders hold collected logs.
std::expected<std::filesystem::path, std::error_code> uniqueTemporaryDirectory(
    const std::optional<std::string>& preferredName = std::nullopt,
    const std::filesystem::path& temporaryFolder = std::filesystem::temp_directory_path());

}  // namespace zv::FileQueries
