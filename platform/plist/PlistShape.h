#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// What the property-list library cannot be handed, found by a short walk of the bytes before it
// reads them. It reads the binary form and frees what it read one call per level, so a list
// whose arrays and dictionaries nest more than `levels` deep (or, in the binary form, refer back
// to themselves) would exhaust the stack of the thread that reads it. In the binary form it
// aborts the process when it hands out a UTF-16 string (a key or a value) holding U+0000, cuts
// an ASCII string short at a NUL, and takes bytes past ASCII that its writer then cannot write
// again. In the XML form the elements are counted, the property list's own and a value's
// included; bytes the walk cannot follow are left to the library.
enum class PlistShape { readable, nestedTooDeep, unreadableString };
PlistShape examinePropertyList(std::string_view bytes, std::size_t levels);

}  // namespace platform
