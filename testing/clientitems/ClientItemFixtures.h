#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/contracts/model/XmlBasedContractFactory.h"
#include "testing/support/Locations.h"
#include "testing/support/TempDir.h"

namespace testing_support {

// The sample client items in testing/clientitems/ of the source tree.
inline std::filesystem::path clientItemsFolder() {
  return sourceDirectory() / "testing" / "clientitems";
}

inline std::string clientItemXml(const std::filesystem::path& relative) {
  return readFile(clientItemsFolder() / relative);
}

inline constexpr std::string_view kSampleItemId = "5A3F0C2E-1B7D-4C8A-9E61-0D2B4F6A8C10";

// A client item of the given type whose name is "<type> sample", whose id is `itemId` and
// whose other elements are `body`, in the default namespace as the server writes them.
inline std::string clientItemWithId(std::string_view type, std::string_view itemId,
                                    std::string_view body) {
  return fmt::format(
      "<{0} xmlns=\"http://schemas.velmora.com/dc/Agent/ClientItems/Contracts/\" "
      "xmlns:sdcac=\"http://schemas.velmora.com/dc/Agent/ClientItems/\" "
      "xmlns:a=\"http://schemas.velmora.com/dc/Arrays\">"
      "<sdcac:ItemId>{1}</sdcac:ItemId><sdcac:Name>{0} sample</sdcac:Name>{2}</{0}>",
      type, itemId, body);
}

// The same with kSampleItemId.
inline std::string clientItem(std::string_view type, std::string_view body) {
  return clientItemWithId(type, kSampleItemId, body);
}

// The contract the shared factory builds from the text, as the type expected; a test failure
// and nothing when it builds none or another type.
template <typename T>
std::shared_ptr<const T> contractFrom(const std::string& xml) {
  auto made = zv::XmlBasedContractFactory::shared().makeContract(xml);
  if (!made) {
    ADD_FAILURE() << made.error().description();
    return nullptr;
  }
  auto typed = std::dynamic_pointer_cast<const T>(*made);
  if (!typed) ADD_FAILURE() << "built a " << (*made)->contractType().name;
  return typed;
}

template <typename T>
std::shared_ptr<const T> contractFromBody(std::string_view body) {
  return contractFrom<T>(clientItem(T::kTypeName, body));
}

// The contract of the type's sample in testing/clientitems/valid/.
template <typename T>
std::shared_ptr<const T> sampleContract() {
  return contractFrom<T>(clientItemXml("valid/" + std::string(T::kTypeName) + ".xml"));
}

}  // namespace testing_support
