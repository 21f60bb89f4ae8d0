#pragma once

#include <cstddef>
#include <string_view>

namespace platform {

// What the property-list library cannot be handed, found by a short walk of the bytes before it
// reads them. It reads the binary form and frees what it read one call per level, so a list
// whose arrays and dictionaries nest more than `levels` deep (or, in the binary form, refer back
// to themselves) would exhaust the stack of the thread that reads it; and it aborts the process
// when it hands out the text of a UTF-16 string (a key, in the binary form) holding the character
// U+0000. In the XML form the elements are counted, the property list's own and a value's
// included; bytes the walk cannot follow are left to the library.
enum class PlistShape { readable, nestedTooDeep, nulInUtf16String };
PlistShape examinePropertyList(std::string_view bytes, std::size_t levels);

}  // namespace platform
