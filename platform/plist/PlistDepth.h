#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// Whether the bytes hold a property list whose arrays and dictionaries nest more than `levels`
// deep (or, in the binary form, refer back to themselves). The property-list library reads the
// binary form and frees what it read one call per level, so such a list would exhaust the stack
// of the thread that reads it; it is refused before the library sees it. The answer is found by
// a short walk of the bytes: in the XML form the elements are counted, the property list's own
// and a value's included; bytes the walk cannot follow answer false and are left to the library.
bool propertyListNestsDeeperThan(std::string_view bytes, std::size_t levels);

}  // namespace platform
