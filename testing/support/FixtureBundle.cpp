/*
 * Writes a minimal application bundle: a property list that names main as the executable, and a
 * script at that place.
 */
#include "testing/support/FixtureBundle.h"

#include <sys/stat.h>

#include "testing/support/TempDir.h"

namespace testing_support {

std::filesystem::path writeBundle(const std::filesystem::path& folder,
                                  const std::string& identifier) {
  // The identifier goes in unescaped, so it must already be valid XML text; a bare ampersand would
  // break the list.
  writeFile(folder / "Contents/Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
            "<key>CFBundleExecutable</key><string>main</string>"
            "<key>CFBundleIdentifier</key><string>" +
                identifier + "</string></dict></plist>");
  const auto executable = folder / "Contents/MacOS/main";
  writeFile(executable, "#!/bin/sh\n");
  ::chmod(executable.c_str(), 0755);
  return executable;
}

}  // namespace testing_support
