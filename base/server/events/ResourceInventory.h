#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/config/util/Uuid.h"
#include "base/server/events/ResourceData.h"
#include "base/server/events/ResourceElement.h"
#include "base/server/events/XMLElementAttachable.h"

namespace zv {

// One "resourceItem" of an inventory event. Its children are made on first write, in the order
// of first use; reading a value that was never written makes nothing.
class ResourceInventory : public XMLElementAttachable {
 public:
  explicit ResourceInventory(XmlElement element) : XMLElementAttachable(std::move(element)) {}

  ResourceElement& resource();
  ResourceData& resourceData();

  // Empty when there is no such text.
  std::string name() const { return textOf(nameElement_, "name"); }
  void setName(std::string_view value) { writeText(nameElement_, "name", value); }
  std::string description() const { return textOf(descriptionElement_, "description"); }
  void setDescription(std::string_view value) {
    writeText(descriptionElement_, "description", value);
  }
  // The all-zero GUID when the text is empty or no GUID.
  Uuid parentFolderId() const;
  void setParentFolderId(const Uuid& value);
  // -1 when "ref" is missing or no number.
  int resourceRef() const;
  void setResourceRef(int value);

 private:
  std::string textOf(const std::optional<XmlElement>& cached, std::string_view name) const;
  void writeText(std::optional<XmlElement>& cached, std::string_view name, std::string_view value);

  std::optional<ResourceElement> resource_;
  std::optional<ResourceData> resourceData_;
  std::optional<XmlElement> nameElement_;
  std::optional<XmlElement> descriptionElement_;
  std::optional<XmlElement> parentFolderElement_;
};

}  // namespace zv
