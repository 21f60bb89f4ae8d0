#pragma once

#include <filesystem>
#include <string_view>

namespace testing_support {

// The repository's source folder and the build folder, fixed when the test support is built.
std::filesystem::path sourceDirectory();
std::filesystem::path buildDirectory();

// A file below the build or the source folder, as a string that lives as long as the process.
// The paths a test's build hands it (a program it starts, its fixtures folder) come through
// these, so that its compiled objects name no folder of one checkout and every clone shares
// them in the compiler cache (cmake/Testing.cmake rewrites such definitions into these calls).
const char* builtFile(std::string_view relativeToBuild);
const char* sourceFile(std::string_view relativeToSource);

}  // namespace testing_support
