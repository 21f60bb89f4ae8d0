#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkgcheck/xar/XarError.h"
#include "pkgcheck/xar/XarLimits.h"
#include "pkgcheck/xar/XarSignature.h"

namespace dravik::xar {

// What the reader needs of the inflated table of contents: where the heap holds its checksum,
// and the signatures in document order. File entries are not read.
struct XarTableOfContents {
  std::optional<XarHeapRange> checksum;
  std::vector<XarSignature> signatures;

  // Parses the XML with no DTD, no entity expansion and no network access. Numbers must be
  // plain unsigned decimals that fit 64 bits; signatures and certificates are counted against
  // the limits.
  static std::expected<XarTableOfContents, XarError> parse(std::string_view xml,
                                                           const XarLimits& limits);
};

}  // namespace dravik::xar
