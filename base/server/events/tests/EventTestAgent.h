#pragma once

#include "base/config/util/Uuid.h"

namespace events_test {

// The agent that the events of these tests come from.
inline const zv::Uuid kAgent = zv::uuidLiteral("3f2504e0-4f89-11d3-9a0c-0305e82c3301");

}  // namespace events_test
