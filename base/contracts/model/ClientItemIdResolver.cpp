/*
 * Derives a resolver's log name from its dynamic type, falling back to the mangled name if
 * demangling fails.
 */
#include "base/contracts/model/ClientItemIdResolver.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace zv {

std::string ClientItemIdResolver::typeName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // The type's own name, without its namespaces.
  const auto templateStart = name.find('<');
  // Searching back from the "<" ignores qualifiers inside template arguments: a::B<c::D> becomes
  // B<c::D>.
  const auto lastQualifier = name.rfind("::", templateStart);
  if (lastQualifier != std::string::npos) name.erase(0, lastQualifier + 2);
  return name;
}

}  // namespace zv
