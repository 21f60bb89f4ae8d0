#include "testing/support/Locations.h"

namespace testing_support {

std::filesystem::path sourceDirectory() { return ZV_SOURCE_DIRECTORY; }
std::filesystem::path buildDirectory() { return ZV_BUILD_DIRECTORY; }

}  // namespace testing_support
