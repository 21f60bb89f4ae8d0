#include "platform/plist/PlistShape.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

namespace platform {
namespace {

constexpr std::string_view kMagic = "bplist";
constexpr std::size_t kTrailerBytes = 32;

// `width` bytes (1 to 8) read big-endian at `offset`; nothing past the end.
std::optional<std::uint64_t> readNumber(std::string_view bytes, std::uint64_t offset,
                                        std::uint64_t width) {
  if (width == 0 || width > 8 || offset > bytes.size() || bytes.size() - offset < width)
    return std::nullopt;
  std::uint64_t value = 0;
  for (std::uint64_t i = 0; i < width; ++i)
    value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
  return value;
}

// The references an object holds: none for a value that is not a container.
struct References {
  bool container = false;
  std::uint64_t start = 0;
  std::uint64_t count = 0;
};

// The layout that the trailer describes: the offset table and the width of references.
class BinaryList {
 public:
  static std::optional<BinaryList> open(std::string_view bytes) {
    if (bytes.size() < kMagic.size() + kTrailerBytes || !bytes.starts_with(kMagic))
      return std::nullopt;
    BinaryList list;
    list.bytes_ = bytes;
    const std::uint64_t trailer = bytes.size() - kTrailerBytes;
    list.offsetSize_ = static_cast<unsigned char>(bytes[trailer + 6]);
    list.referenceSize_ = static_cast<unsigned char>(bytes[trailer + 7]);
    const auto count = readNumber(bytes, trailer + 8, 8);
    const auto top = readNumber(bytes, trailer + 16, 8);
    const auto table = readNumber(bytes, trailer + 24, 8);
    if (list.offsetSize_ < 1 || list.offsetSize_ > 8 || list.referenceSize_ < 1 ||
        list.referenceSize_ > 8 || !count || !top || !table || *top >= *count || *table > trailer ||
        (trailer - *table) / list.offsetSize_ < *count)
      return std::nullopt;
    list.count_ = *count;
    list.top_ = *top;
    list.table_ = *table;
    return list;
  }

  std::uint64_t objectCount() const { return count_; }
  std::uint64_t topObject() const { return top_; }

  // The object's kind (its marker's high half), the count its marker gives and where its
  // contents start; nothing when they cannot be read.
  struct Object {
    unsigned kind = 0;
    std::uint64_t count = 0;
    std::uint64_t position = 0;
  };
  std::optional<Object> object(std::uint64_t index) const {
    const auto offset = readNumber(bytes_, table_ + index * offsetSize_, offsetSize_);
    if (!offset || *offset >= table_) return std::nullopt;
    const auto marker = static_cast<unsigned char>(bytes_[*offset]);
    Object found{static_cast<unsigned>(marker >> 4), marker & 0x0Fu, *offset + 1};
    const bool counted = (found.kind >= 0x4 && found.kind <= 0x6) || found.kind == 0xA ||
                         found.kind == 0xC || found.kind == 0xD;
    if (counted && found.count == 0x0F) {  // the count follows as an integer object
      const auto integer = readNumber(bytes_, found.position, 1);
      if (!integer || (*integer >> 4) != 1) return std::nullopt;
      const std::uint64_t width = std::uint64_t{1} << (*integer & 0x0F);
      const auto large = readNumber(bytes_, found.position + 1, width);
      if (!large) return std::nullopt;
      found.count = *large;
      found.position += 1 + width;
    }
    return found;
  }

  // Whether the object is a string the library cannot hand out as it is: an ASCII string
  // holding NUL (cut short there) or a byte past ASCII (text that the library's writer cannot
  // write again), or a UTF-16 string holding U+0000. False when it cannot be read.
  bool holdsUnreadableText(const Object& object) const {
    const std::uint64_t width = object.kind == 0x5 ? 1 : object.kind == 0x6 ? 2 : 0;
    if (width == 0 || object.position > table_ || (table_ - object.position) / width < object.count)
      return false;
    const auto text = bytes_.substr(object.position, object.count * width);
    if (width == 1)
      return std::any_of(text.begin(), text.end(), [](char byte) {
        return byte == 0 || static_cast<unsigned char>(byte) >= 0x80;
      });
    for (std::size_t i = 0; i < text.size(); i += 2)
      if (text[i] == 0 && text[i + 1] == 0) return true;
    return false;
  }

  // Nothing when the object's references cannot be read.
  std::optional<References> references(const Object& object) const {
    const unsigned kind = object.kind;
    if (kind != 0xA && kind != 0xC && kind != 0xD) return References{};  // array, set, dictionary
    std::uint64_t count = object.count;
    const std::uint64_t position = object.position;
    if (kind == 0xD) {  // its keys, then its values
      if (count > std::numeric_limits<std::uint64_t>::max() / 2) return std::nullopt;
      count *= 2;
    }
    if (position > table_ || (table_ - position) / referenceSize_ < count) return std::nullopt;
    return References{true, position, count};
  }

  std::optional<std::uint64_t> reference(const References& references, std::uint64_t index) const {
    return readNumber(bytes_, references.start + index * referenceSize_, referenceSize_);
  }

 private:
  std::string_view bytes_;
  std::uint64_t offsetSize_ = 0;
  std::uint64_t referenceSize_ = 0;
  std::uint64_t count_ = 0;
  std::uint64_t top_ = 0;
  std::uint64_t table_ = 0;
};

enum class Walk { deeper, unreadableText, fine, unreadable };

// A walk of the containers from the top object, one frame per container on the path, each
// container's depth kept once known, so that shared containers are walked once.
Walk walk(const BinaryList& list, std::size_t levels) {
  constexpr std::uint32_t kOnPath = std::numeric_limits<std::uint32_t>::max();
  struct Frame {
    std::uint64_t object;
    References references;
    std::uint64_t next = 0;
    std::uint32_t deepest = 0;  // the deepest of the children walked so far, in containers
  };
  std::unordered_map<std::uint64_t, std::uint32_t> depths;
  std::vector<Frame> path;

  // Enters one object: a container not walked yet goes on the path; otherwise its depth is
  // known at once (0 for a value that is not a container).
  const auto enter = [&](std::uint64_t object, std::uint32_t& depth) -> std::optional<Walk> {
    depth = 0;
    if (object >= list.objectCount()) return Walk::unreadable;
    if (const auto found = depths.find(object); found != depths.end()) {
      if (found->second == kOnPath || path.size() + found->second > levels) return Walk::deeper;
      depth = found->second;
      return std::nullopt;
    }
    const auto found = list.object(object);
    if (!found) return Walk::unreadable;
    if (list.holdsUnreadableText(*found)) return Walk::unreadableText;
    const auto references = list.references(*found);
    if (!references) return Walk::unreadable;
    if (!references->container) {
      depths[object] = 0;  // a value shared by many containers is looked at once
      return std::nullopt;
    }
    if (path.size() >= levels) return Walk::deeper;
    depths[object] = kOnPath;
    path.push_back({object, *references});
    return std::nullopt;
  };

  std::uint32_t depth = 0;
  if (const auto end = enter(list.topObject(), depth)) return *end;
  while (!path.empty()) {
    if (path.back().next == path.back().references.count) {
      const std::uint32_t own = path.back().deepest + 1;
      depths[path.back().object] = own;
      path.pop_back();
      if (!path.empty()) path.back().deepest = std::max(path.back().deepest, own);
      continue;
    }
    const auto child = list.reference(path.back().references, path.back().next++);
    if (!child) return Walk::unreadable;
    const std::size_t before = path.size();
    if (const auto end = enter(*child, depth)) return *end;
    if (path.size() == before) path.back().deepest = std::max(path.back().deepest, depth);
  }
  return Walk::fine;
}

// The XML form's elements, counted as they open and close; comments, CDATA sections,
// declarations and processing instructions are passed over.
bool xmlNestsDeeperThan(std::string_view bytes, std::size_t elements) {
  std::size_t depth = 0;
  for (auto open = bytes.find('<'); open != std::string_view::npos; open = bytes.find('<', open)) {
    const auto rest = bytes.substr(open);
    std::string_view closing = ">";
    if (rest.starts_with("<!--"))
      closing = "-->";
    else if (rest.starts_with("<![CDATA["))
      closing = "]]>";
    const auto close = bytes.find(closing, open + 1);
    if (close == std::string_view::npos) return false;
    if (rest.starts_with("</")) {
      if (depth > 0) --depth;
    } else if (!rest.starts_with("<!") && !rest.starts_with("<?") && bytes[close - 1] != '/') {
      if (++depth > elements) return true;
    }
    open = close + closing.size();
  }
  return false;
}

}  // namespace

PlistShape examinePropertyList(std::string_view bytes, std::size_t levels) {
  if (bytes.starts_with(kMagic)) {
    const auto list = BinaryList::open(bytes);
    if (!list) return PlistShape::readable;
    switch (walk(*list, levels)) {
      case Walk::deeper:
        return PlistShape::nestedTooDeep;
      case Walk::unreadableText:
        return PlistShape::unreadableString;
      default:
        return PlistShape::readable;
    }
  }
  // The plist element around the containers, and a value's element inside the deepest.
  return xmlNestsDeeperThan(bytes, levels + 2) ? PlistShape::nestedTooDeep : PlistShape::readable;
}

}  // namespace platform
