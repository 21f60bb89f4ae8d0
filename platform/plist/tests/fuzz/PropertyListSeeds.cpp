// Writes the seeds of the property-list reader's fuzz target into a folder, each in the XML and
// the binary form: an application's Info.plist (the fixture file given), a job file as the
// scheduler writes it, the rights database as its backend writes it, and a list of every kind
// of value.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "platform/authorization/linux/PlistAuthorizationDatabase.h"
#include "platform/plist/PropertyList.h"

namespace {

using platform::PlistValue;

void saveBothForms(const std::filesystem::path& folder, const std::string& name,
                   const PlistValue& value) {
  for (const auto& [format, suffix] : {std::pair{platform::PlistFormat::Xml, ".xml.plist"},
                                       std::pair{platform::PlistFormat::Binary, ".bin.plist"}})
    std::ofstream(folder / (name + suffix), std::ios::binary)
        << platform::serializePropertyList(value, format);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: plist_seeds <Info.plist> <folder>\n";
    return 2;
  }
  const std::filesystem::path folder = argv[2];
  std::filesystem::create_directories(folder);

  auto info = platform::readPropertyListFile(argv[1]);
  if (!info) {
    std::cerr << "plist_seeds: " << info.error() << "\n";
    return 1;
  }
  saveBothForms(folder, "Info", *info);

  saveBothForms(
      folder, "job",
      PlistValue::Dictionary{
          {"Label", "com.velmora.schedule.0b9c2f3e-boot"},
          {"WorkingDirectory", "/usr/local/velmora/agent"},
          {"ProgramArguments", PlistValue::Array{"zvagentctl", "runschedule",
                                                 "0b9c2f3e-5d41-4a8f-9e0b-1c2d3e4f5a6b", "-r"}},
      });

  // The backend writes its file itself; the seed is that file, read back to write it in the
  // binary form too.
  const auto rights = folder / "rights";
  platform::PlistAuthorizationDatabase database(rights / "rights.plist");
  database.rightSet("system.privilege.admin",
                    {{"class", "rule"}, {"rule", PlistValue::Array{"default"}}, {"version", 1}});
  database.rightSet("com.velmora.elevate", {{"class", "evaluate-mechanisms"},
                                            {"mechanisms", PlistValue::Array{"qel:ask"}},
                                            {"shared", false},
                                            {"timeout", 300}});
  auto stored = platform::readPropertyListFile(rights / "rights.plist");
  std::filesystem::remove_all(rights);
  if (!stored) {
    std::cerr << "plist_seeds: " << stored.error() << "\n";
    return 1;
  }
  saveBothForms(folder, "rights", *stored);

  using namespace std::chrono;
  saveBothForms(
      folder, "every-kind",
      PlistValue::Array{"caf\xc3\xa9", std::int64_t{-5}, std::int64_t{1} << 40, 0.5, true,
                        PlistValue::Date(sys_days(2024y / 2 / 29) + 12h + 30min),
                        PlistValue::Data{0, 1, 254, 255},
                        PlistValue::Dictionary{{"nested", PlistValue::Array{PlistValue::Array{}}},
                                               {"empty", PlistValue::Dictionary{}}}});
  return 0;
}
