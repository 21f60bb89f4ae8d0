#pragma once

#include <filesystem>

namespace testing_support {

// The repository's source folder and the build folder, fixed when the test support is built.
std::filesystem::path sourceDirectory();
std::filesystem::path buildDirectory();

}  // namespace testing_support
