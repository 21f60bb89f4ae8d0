#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace testing_support {

// A folder of slow-to-make fixture files (keys, certificates) made once per build folder and
// then reused by every test process: the first process to ask makes it while the others wait
// on a lock. Tests copy what they change; the folder itself stays as made.
std::filesystem::path sharedFixtureFolder(
    const std::string& name, const std::function<void(const std::filesystem::path&)>& make);

// Copies a folder's contents into another, creating it; existing files are replaced.
void copyFolder(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace testing_support
