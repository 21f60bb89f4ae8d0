#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// An application bundle folder with the identifier in its Info.plist and a shell script as its
// executable "Contents/MacOS/main"; the executable's path.
std::filesystem::path writeBundle(const std::filesystem::path& folder,
                                  const std::string& identifier);

}  // namespace testing_support
