/*
 * Lays out placeholder programs under a root, each a script with a property list beside it.
 * install walks the fixed tables and hands each entry to installProgram, which can also be called
 * alone for one program in a chosen folder. The tables are function-local statics, so the
 * references handed out stay valid after the call and are shared by all callers.
 */
#include "testing/support/InstalledAgentPrograms.h"

#include "platform/plist/PropertyList.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/TempDir.h"

namespace testing_support {

const std::vector<InstalledProgram>& InstalledAgentPrograms::daemons() {
  static const std::vector<InstalledProgram> programs{
      {"zvcored", "zvcored", "com.velmora.zvcored", "1.0.0"},
      {"zveventprocessord", "zveventprocessord", "com.velmora.zveventprocessord", "1.0.0"},
      {"zveventuploaderd", "zveventuploaderd", "com.velmora.zveventuploaderd", "1.0.0"},
      {"zvfileinventoryd", "zvfileinventoryd", "com.velmora.zvfileinventoryd", "1.0.0"},
      {"zvlocalsecurityd", "zvlocalsecurityd", "com.velmora.zvlocalsecurityd", "1.0.0"},
  };
  return programs;
}

const InstalledProgram& InstalledAgentPrograms::enforcementService() {
  static const InstalledProgram program{"qeld", "com.quarvent.qeld", "com.quarvent.qeld", "1.0.0"};
  return program;
}

// Both file names come from fileName, while bundleName goes only into the property list: the
// service yields qeld and qeld-Info.plist, with com.quarvent.qeld as its CFBundleName.
void InstalledAgentPrograms::installProgram(const std::filesystem::path& folder,
                                            const InstalledProgram& program) {
  std::filesystem::create_directories(folder);
  const auto file = folder / program.fileName;
  // The script exits with 0 at once, so starting a placeholder succeeds and does nothing.
  writeFile(file, "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(file, std::filesystem::perms(0755));
  platform::PlistValue::Dictionary info{
      {"CFBundleName", program.bundleName},
      {"CFBundleIdentifier", program.bundleIdentifier},
      {"CFBundleShortVersionString", program.version},
  };
  writeFile(
      folder / (program.fileName + "-Info.plist"),
      platform::serializePropertyList(platform::PlistValue(info), platform::PlistFormat::Xml));
}

void InstalledAgentPrograms::install(const std::filesystem::path& root) {
  const auto folder = platform::SystemRoot::under(root, platform::SystemRoot::kInstallFolder);
  for (const auto& program : daemons()) installProgram(folder, program);
  installProgram(folder / "SystemExtensions" / "com.quarvent.qeld.systemextension",
                 enforcementService());
}

}  // namespace testing_support
