/*
 * Looks up the embedded property list by segment and section name, returning a pointer into the
 * image's own load commands.
 */
#include "base/security/macho/EmbeddedInfoPlist.h"

namespace zv {

const macho::Section64* findEmbeddedInfoPlist(const MachOImage& image) {
  for (const auto& command : image.loadCommands()) {
    const auto* segment = std::get_if<Segment64Command>(&command);
    if (!segment || segment->segmentName() != "__TEXT") continue;
    if (const auto* section = segment->section("__info_plist")) return section;
  }
  return nullptr;
}

}  // namespace zv
