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
// through this map are remembered, so repeated use of a key costs no query. Children that
// exist in the XML but were made through another map instance are found by walking the
// children once: each walk goes on from the last child met, so a map that makes thousands of
// children (the accounts of an inventory) finds each new key in constant time.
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
    auto element = met(key);
    if (!element) {
      // Every child is met by now: the new one is the last.
      element = parent_.appendElement(childName_);
      element->setAttribute(childGuidAttrName_, EventMapKey<Key>::text(key));
      byText_.try_emplace(EventMapKey<Key>::text(key), *element);
      lastMet_ = element;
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
  // The first child of the key among those met in the walks of the parent's children, or
  // nothing. A child met once but taken out since is looked for again by query, since another
  // child may hold its key.
  std::optional<XmlElement> met(const Key& key) {
    walkOn();
    const auto found = byText_.find(EventMapKey<Key>::text(key));
    if (found == byText_.end()) return std::nullopt;
    if (found->second.parentElement() == parent_) return found->second;
    byText_.erase(found);
    return lookup(key);
  }

  // Meets the children after the last one met; all of them again when that one was taken out.
  void walkOn() {
    std::optional<XmlElement> next;
    if (lastMet_ && lastMet_->parentElement() == parent_) {
      next = lastMet_->nextSiblingElement();
    } else {
      byText_.clear();
      next = parent_.firstChildElement();
    }
    for (; next; next = next->nextSiblingElement()) {
      lastMet_ = next;
      if (next->name() != childName_) continue;
      if (auto text = next->attribute(childGuidAttrName_))
        byText_.try_emplace(std::move(*text), *next);
    }
  }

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
  std::unordered_map<std::string, XmlElement> byText_;
  std::optional<XmlElement> lastMet_;
};

}  // namespace zv
