#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/config/util/Uuid.h"
#include "base/server/events/DataClass.h"
#include "base/server/events/ResourceType.h"
#include "base/xml/XmlElement.h"
#include "platform/log/Logger.h"

namespace zv {

// The shared logger of the event document's keyed lookups.
const platform::Logger& eventsLogger();

// How a key of a keyed child is written in the XML and named in log lines.
template <typename Key>
struct EventMapKey;
template <>
struct EventMapKey<ResourceType> {
  static constexpr std::string_view typeName = "ResourceType";
  static std::string text(const ResourceType& key) { return key.description(); }
};
template <>
struct EventMapKey<DataClass> {
  static constexpr std::string_view typeName = "DataClass";
  static std::string text(const DataClass& key) { return key.description(); }
};
template <>
struct EventMapKey<Uuid> {
  static constexpr std::string_view typeName = "UUID";
  static std::string text(const Uuid& key) { return key.uuidString(); }
};
template <>
struct EventMapKey<int> {
  static constexpr std::string_view typeName = "Int";
  static std::string text(int key) { return std::to_string(key); }
};

// The children of one element that are told apart by a key attribute. Children found or made
// through this map are remembered, so repeated use of a key costs no query; the XPath lookup
// finds children that exist in the XML but were made through another map instance.
template <typename Key>
class EventXMLElementMap {
 public:
  EventXMLElementMap(XmlElement parent, std::string childName, std::string childGuidAttrName)
      : childName_(std::move(childName)),
        childGuidAttrName_(std::move(childGuidAttrName)),
        parent_(std::move(parent)) {}

  std::optional<XmlElement> lookup(const Key& key) const {
    const std::string xpath =
        childName_ + "[@" + childGuidAttrName_ + "='" + EventMapKey<Key>::text(key) + "']";
    auto found = parent_.select(xpath);
    if (!found) {
      eventsLogger().error(
          "Error during XPath query in {}: xsl = {}, error = {}",
          "EventXMLElementMap<" + std::string(EventMapKey<Key>::typeName) + ">.lookup(childKey:)",
          xpath, found.error().description());
      return std::nullopt;
    }
    if (found->empty()) return std::nullopt;
    return found->front();
  }

  XmlElement child(const Key& key) {
    if (auto known = remembered(key)) return *known;
    auto element = lookup(key);
    if (!element) {
      element = parent_.appendElement(childName_);
      element->setAttribute(childGuidAttrName_, EventMapKey<Key>::text(key));
    }
    childMap_.insert_or_assign(key, *element);
    return *element;
  }
  template <typename View>
  View child(const Key& key) {
    return View(child(key));
  }

  // Takes the child out of the document and forgets it; nothing when there is none.
  std::optional<XmlElement> removeChild(const Key& key) {
    auto element = remembered(key);
    if (element)
      childMap_.erase(key);
    else
      element = lookup(key);
    if (element) element->detach();
    return element;
  }

 private:
  // A remembered child that another view has since removed is forgotten.
  std::optional<XmlElement> remembered(const Key& key) {
    const auto known = childMap_.find(key);
    if (known == childMap_.end()) return std::nullopt;
    if (known->second.parentElement() == parent_) return known->second;
    childMap_.erase(known);
    return std::nullopt;
  }

  std::string childName_;
  std::string childGuidAttrName_;
  XmlElement parent_;
  std::unordered_map<Key, XmlElement> childMap_;
};

}  // namespace zv
