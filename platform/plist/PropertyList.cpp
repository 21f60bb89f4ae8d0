/*
 * Turns property-list bytes into a PlistValue tree and back, with libplist doing the decoding and
 * encoding. Reading goes through three gates in order: the size check, the shape walk over the raw
 * bytes, then the library's own parse, after which fromNode copies the library's tree into plain
 * values. Writing builds a library tree with toNode and copies out the text or binary the library
 * makes of it. Failures come back as a reason string, and the library's trees are owned by a
 * handle that frees them on every path out.
 */
#include "platform/plist/PropertyList.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>

#include "platform/files/RegularFile.h"
#include "platform/plist/PlistShape.h"

namespace platform {
namespace {

// Seconds between the Unix epoch and 2001-01-01, the epoch of property-list dates.
constexpr std::int64_t kPlistEpochOffset = 978307200;

// Holds only the root of a tree: plist_free releases the children with it, so a child node in a
// handle of its own would be freed twice.
struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistHandle = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// Arrays and dictionaries nested deeper are refused: reading descends one call per level, in
// the library as here, so a deeply nested file (an Info.plist or the entitlements of a user's
// program) would otherwise exhaust the stack of the daemon that reads it.
constexpr std::size_t kMaximumDepth = 128;
const std::string kTooDeep =
    "a property list nested deeper than " + std::to_string(kMaximumDepth) + " levels";
// The library aborts the process when it hands out such a string's text, or cuts it short.
const std::string kNulInString = "a property list string holding a NUL character";
const std::string kNotText = "a property list string that is not text";

// Whether the bytes are well-formed UTF-8 without NUL: text the library's writers can write
// again. ICU's decoding macro needs no library.
bool isText(std::string_view bytes) {
  // U8_NEXT indexes with int32_t, so a longer length would not survive the cast below.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) return false;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto length = static_cast<int32_t>(bytes.size());
  for (int32_t at = 0; at < length;) {
    UChar32 c;
    U8_NEXT(data, at, length, c);
    // U8_NEXT gives a negative value for an ill-formed sequence and 0 for a NUL, so one test
    // refuses both. A lone C3 byte ends here with a negative c.
    if (c <= 0) return false;
  }
  return true;
}

// Looks for a NUL before testing the encoding, because isText refuses both alike and the caller
// would lose the more exact reason.
std::expected<std::string, std::string> textOf(std::string_view bytes) {
  if (bytes.find('\0') != std::string_view::npos) return std::unexpected(kNulInString);
  if (!isText(bytes)) return std::unexpected(kNotText);
  return std::string(bytes);
}

// `depth` counts the arrays and dictionaries around the node.
std::expected<PlistValue, std::string> fromNode(plist_t node, std::size_t depth) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return PlistValue(value != 0);
    }
    case PLIST_UINT: {
      // libplist keeps every integer as 64 unsigned bits; negative numbers wrap.
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // The cast undoes the wrap: -5 is held as 18446744073709551611 and comes out as -5 again. A
      // stored number of 2^63 or more therefore also reads as negative.
      return PlistValue(static_cast<std::int64_t>(value));
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return PlistValue(value);
    }
    case PLIST_STRING: {
      uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      auto value = textOf(text != nullptr ? std::string_view(text, length) : "");
      if (!value) return std::unexpected(value.error());
      return PlistValue(std::move(*value));
    }
    case PLIST_KEY: {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      std::string value = text != nullptr ? text : "";
      // The library allocated this copy for the caller, unlike the pointer in the string case
      // above, which still belongs to the node.
      free(text);
      return PlistValue(std::move(value));
    }
    case PLIST_DATE: {
      int32_t seconds = 0, micros = 0;
      plist_get_date_val(node, &seconds, &micros);
      // A stored 60 becomes 978307260 in Unix time. The offset is 64 bits wide, so the sum cannot
      // overflow the library's 32-bit seconds.
      const auto since =
          std::chrono::seconds(kPlistEpochOffset + seconds) + std::chrono::microseconds(micros);
      return PlistValue(
          PlistValue::Date(std::chrono::duration_cast<PlistValue::Date::duration>(since)));
    }
    case PLIST_DATA: {
      char* bytes = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &bytes, &length);
      PlistValue::Data data(bytes, bytes + length);
      free(bytes);
      return PlistValue(std::move(data));
    }
    case PLIST_ARRAY: {
      // The outermost container has depth 0, so the 128th nested one arrives with depth 127 and
      // passes, and the 129th arrives with 128 and is refused.
      if (depth >= kMaximumDepth) return std::unexpected(kTooDeep);
      PlistValue::Array items;
      const uint32_t size = plist_array_get_size(node);
      for (uint32_t i = 0; i < size; ++i) {
        auto item = fromNode(plist_array_get_item(node, i), depth + 1);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      return PlistValue(std::move(items));
    }
    case PLIST_DICT: {
      if (depth >= kMaximumDepth) return std::unexpected(kTooDeep);
      PlistValue::Dictionary entries;
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      // The iterator is a plain allocation that the library leaves to the caller; the guard frees
      // it on the early returns inside the loop too.
      const std::unique_ptr<void, decltype(&free)> iteration(iterator, &free);
      while (true) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(node, iterator, &key, &value);
        // A null key is how the library marks the end of the dictionary.
        if (key == nullptr) break;
        const std::unique_ptr<char, decltype(&free)> keyText(key, &free);
        if (!isText(key)) return std::unexpected(kNotText);
        auto item = fromNode(value, depth + 1);
        if (!item) return item;
        // The key is copied into the map, so keyText may free the library's copy at the end of
        // each round. Entries end up sorted by key, not in file order.
        entries.emplace(key, std::move(*item));
      }
      return PlistValue(std::move(entries));
    }
    // Node types without a case above become the empty value, which toNode writes as an empty
    // string.
    default:
      return PlistValue();
  }
}

// Builds a new library tree that the caller must free. Children are made first and then handed to
// their array or dictionary, which owns them from then on, so only the returned root needs a
// handle.
plist_t toNode(const PlistValue& value) {
  struct Visitor {
    plist_t operator()(std::monostate) const { return plist_new_string(""); }
    plist_t operator()(bool v) const { return plist_new_bool(v ? 1 : 0); }
    plist_t operator()(std::int64_t v) const { return plist_new_uint(static_cast<uint64_t>(v)); }
    plist_t operator()(double v) const { return plist_new_real(v); }
    plist_t operator()(const std::string& v) const { return plist_new_string(v.c_str()); }
    plist_t operator()(const PlistValue::Date& v) const {
      const auto micros =
          std::chrono::duration_cast<std::chrono::microseconds>(v.time_since_epoch()).count() -
          kPlistEpochOffset * 1'000'000;
      auto seconds = micros / 1'000'000, rest = micros % 1'000'000;
      // Division rounds towards zero, but the fraction must not be negative. Half a second before
      // 2001 is -500000 micros: seconds 0 and rest -500000 become -1 and 500000.
      if (rest < 0) {
        rest += 1'000'000;
        seconds -= 1;
      }
      return plist_new_date(static_cast<int32_t>(seconds), static_cast<int32_t>(rest));
    }
    plist_t operator()(const PlistValue::Data& v) const {
      return plist_new_data(reinterpret_cast<const char*>(v.data()), v.size());
    }
    plist_t operator()(const PlistValue::Array& v) const {
      plist_t node = plist_new_array();
      for (const auto& item : v) plist_array_append_item(node, toNode(item));
      return node;
    }
    plist_t operator()(const PlistValue::Dictionary& v) const {
      plist_t node = plist_new_dict();
      for (const auto& [key, item] : v) plist_dict_set_item(node, key.c_str(), toNode(item));
      return node;
    }
  };
  return std::visit(Visitor{}, value.value);
}

}  // namespace

// The result points into this tree rather than at a copy, so it lasts only as long as the entry
// does.
const PlistValue* PlistValue::find(const std::string& key) const {
  const auto* dictionary = as<Dictionary>();
  if (dictionary == nullptr) return nullptr;
  const auto found = dictionary->find(key);
  return found == dictionary->end() ? nullptr : &found->second;
}

std::expected<PlistValue, std::string> parsePropertyList(std::string_view bytes) {
  // The library takes the length as 32 bits; a larger size would be cut by the cast further down.
  if (bytes.empty() || bytes.size() > UINT32_MAX)
    return std::unexpected("empty or oversized property list");
  // Must come before plist_from_memory: the library itself descends level by level, so the depth
  // check in fromNode would come too late to protect the stack.
  switch (examinePropertyList(bytes, kMaximumDepth)) {
    case PlistShape::nestedTooDeep:
      return std::unexpected(kTooDeep);
    case PlistShape::unreadableString:
      return std::unexpected(kNotText);
    case PlistShape::readable:
      break;
  }
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  if (root == nullptr) return std::unexpected("not a property list");
  // fromNode copies everything it keeps, so the tree can go when this returns, whether the
  // conversion succeeded or not.
  PlistHandle owner(root);
  return fromNode(root, 0);
}

// The open never blocks: a FIFO or device placed at the name is refused at once.
std::expected<PlistValue, std::string> readPropertyListFile(const std::filesystem::path& file,
                                                            std::uintmax_t maxBytes) {
  auto fd = openRegularFile(file, {.followLinks = false});
  if (!fd) return std::unexpected("cannot open " + file.string() + ": " + fd.error().message());
  // Asks the open descriptor, not the path, so the size belongs to the very file read below even
  // if the name is replaced meanwhile.
  struct stat info {};
  if (::fstat(fd->get(), &info) != 0 || static_cast<std::uintmax_t>(info.st_size) > maxBytes)
    return std::unexpected(file.string() + " is larger than " + std::to_string(maxBytes) +
                           " bytes");
  std::string bytes(static_cast<size_t>(info.st_size), '\0');
  size_t done = 0;
  // One read may deliver less than asked, so this goes on until the size seen above is reached. A
  // file that has shrunk since gives 0 and ends the loop early.
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd->get(), bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  // Cuts off the zero bytes of the buffer that no read filled, which would otherwise reach the
  // parser as content.
  bytes.resize(done);
  return parsePropertyList(bytes);
}

std::string serializePropertyList(const PlistValue& value, PlistFormat format) {
  PlistHandle node(toNode(value));
  char* bytes = nullptr;
  uint32_t length = 0;
  if (format == PlistFormat::Xml) {
    plist_to_xml(node.get(), &bytes, &length);
    // The text is copied by length before the library's buffer is freed; a null buffer with length
    // 0 gives an empty string.
    std::string text(bytes != nullptr ? bytes : "", length);
    plist_to_xml_free(bytes);
    return text;
  }
  plist_to_bin(node.get(), &bytes, &length);
  std::string data(bytes != nullptr ? bytes : "", length);
  plist_to_bin_free(bytes);
  return data;
}

}  // namespace platform
