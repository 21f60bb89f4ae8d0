#pragma once

namespace qel {

// Whether the text ends with the suffix, compared without regard to case; false when either
// is null or the suffix is the longer. The enforcement service tells ".pkg", ".mpkg" and
// ".app" files by it.
bool ends_with(const char* text, const char* suffix);

// Whether the text begins with the prefix, compared without regard to case over the prefix's
// length; false when either is null.
bool source_targets(const char* text, const char* prefix);

}  // namespace qel
