#pragma once

#include <cstdint>

#include "base/security/macho/MachOImage.h"

namespace zv {

// The largest embedded Info.plist section any reader takes in.
inline constexpr std::uint64_t kMaxEmbeddedInfoPlistBytes = 2'000'000;

// The first "__info_plist" section of a "__TEXT" segment of a 64-bit image, searching the
// segments in command order (a "__TEXT" segment without one does not end the search); nullptr
// when there is none.
const macho::Section64* findEmbeddedInfoPlist(const MachOImage& image);

}  // namespace zv
