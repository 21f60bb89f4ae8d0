/*
 * Builds a JSON document from parser events, refusing one nested too deep and, when a selection is
 * given, keeping only what its paths select. Both entry points go through read, where the
 * library's SAX parser drives a SelectingBuilder that forwards the events to keep to the library's
 * DOM builder. An event arrives inside a dropped value (skipped_ above 0), inside a value kept
 * whole (keptWhole_ above 0), or along a path, where matchNext decides. A handler that returns
 * false ends the parse, and error_ then holds the reason.
 */
#include "base/config/util/JsonReader.h"

#include <fmt/format.h>

#include <optional>

namespace zv {
namespace {

using Json = nlohmann::json;

// The parser's message without its excerpt of the input ("; last read: '...'") and without the
// position in front, which the offset carries.
std::string kindOf(const std::string& message) {
  std::string_view text = message;
  if (const auto column = text.find("column "); column != std::string_view::npos)
    if (const auto colon = text.find(": ", column); colon != std::string_view::npos)
      text.remove_prefix(colon + 2);
  if (const auto excerpt = text.find("; last read"); excerpt != std::string_view::npos)
    text = text.substr(0, excerpt);
  return std::string(text);
}

// The library's document builder, with a filter in front of it that passes on only what a
// selection keeps (everything without one) and counts the levels it passes on.
class SelectingBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  SelectingBuilder(Json& result, std::size_t maximumDepth, const JsonReader::Selection* selection)
      : builder_(result, false), maximumDepth_(maximumDepth), selection_(selection) {}

  bool null() {
    return value([&] { return builder_.null(); });
  }
  bool boolean(bool v) {
    return value([&] { return builder_.boolean(v); });
  }
  bool number_integer(number_integer_t v) {
    return value([&] { return builder_.number_integer(v); });
  }
  bool number_unsigned(number_unsigned_t v) {
    return value([&] { return builder_.number_unsigned(v); });
  }
  bool number_float(number_float_t v, const string_t& text) {
    return value([&] { return builder_.number_float(v, text); });
  }
  bool string(string_t& v) {
    return value([&] { return builder_.string(v); });
  }
  bool binary(binary_t& v) {
    return value([&] { return builder_.binary(v); });
  }
  // The DOM builder creates the member as soon as it gets a key, so outside a value kept whole the
  // name waits in pendingKey_ until its value is accepted. Passed on at once, the key of a dropped
  // value would leave a null member behind.
  bool key(string_t& name) {
    if (skipped_ > 0) return true;
    if (keptWhole_ > 0) return builder_.key(name);
    pendingKey_ = std::move(name);
    return true;
  }

  bool start_object(std::size_t elements) {
    return open(false, [&] { return builder_.start_object(elements); });
  }
  bool end_object() {
    return close([&] { return builder_.end_object(); });
  }
  bool start_array(std::size_t elements) {
    return open(true, [&] { return builder_.start_array(elements); });
  }
  bool end_array() {
    return close([&] { return builder_.end_array(); });
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) {
    error_ = {error.what(), kindOf(error.what()), position};
    return false;
  }

  const JsonReadError& error() const { return error_; }

 private:
  enum class Match { none, prefix, whole };

  // How the value about to come (at the pending key or the next element) stands to the
  // selection.
  Match matchNext() const {
    if (selection_ == nullptr) return Match::whole;
    if (path_.empty() && !started_) return Match::prefix;  // the top level itself
    const std::string_view next = frames_.back() ? std::string_view("[]") : pendingKey_;
    Match best = Match::none;
    // A full match returns at once, while a partial one is only remembered, because a later path
    // may end right here: with both a.b and a selected, a is kept whole whichever is listed first.
    for (const auto& wanted : *selection_) {
      if (wanted.size() < path_.size() + 1) continue;
      bool matches = true;
      for (std::size_t i = 0; i <= path_.size() && matches; ++i) {
        const std::string_view component = i < path_.size() ? path_[i] : next;
        // "*" stands for member names only: if a turns out to be an array, the path a.* selects
        // none of its elements.
        matches = wanted[i] == component || (wanted[i] == "*" && component != "[]");
      }
      if (!matches) continue;
      if (wanted.size() == path_.size() + 1) return Match::whole;
      best = Match::prefix;
    }
    return best;
  }

  // The top-level value and array elements have no name, so there is no key to hand over before
  // them.
  bool passKey() {
    if (frames_.empty() || frames_.back()) return true;
    return builder_.key(pendingKey_);
  }

  template <typename Build>
  bool value(Build build) {
    if (skipped_ > 0) return true;
    if (keptWhole_ > 0) return build();
    if (matchNext() == Match::none) return true;
    started_ = true;
    return passKey() && build();
  }

  template <typename Build>
  bool open(bool array, Build build) {
    // Levels inside a dropped value are counted only so that close can tell where that value ends;
    // they never reach the depth check.
    if (skipped_ > 0) {
      ++skipped_;
      return true;
    }
    if (keptWhole_ > 0) return deeper() && (++keptWhole_, build());
    const Match match = matchNext();
    if (match == Match::none) {
      skipped_ = 1;
      return true;
    }
    if (!deeper() || !passKey()) return false;
    if (match == Match::whole) {
      keptWhole_ = 1;
      return build();
    }
    // The top-level container gets a frame but no path component, so path_ stays one shorter than
    // frames_. With items.[].id selected, {"items":[{"id":1,"x":[2]}],"n":3} reaches the inner
    // object with three frames and the path items, []; there id matches whole, x and n match
    // nothing, and {"items":[{"id":1}]} results.
    if (started_) path_.push_back(frames_.back() ? std::string("[]") : pendingKey_);
    started_ = true;
    frames_.push_back(array);
    return build();
  }

  template <typename Build>
  bool close(Build build) {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    if (keptWhole_ > 0) {
      --keptWhole_;
      return build();
    }
    frames_.pop_back();
    // Closing a nested container, say with two frames and one component, leaves one of each, so
    // the component goes too. Closing the top level finds path_ already empty.
    if (!path_.empty() && path_.size() >= frames_.size()) path_.pop_back();
    return build();
  }

  bool deeper() {
    // One more level may open only while fewer than the limit are open: with a limit of 2, [[1]]
    // is read and [[[1]]] is refused at its third bracket. The error's offset stays 0, as these
    // events carry no position.
    if (frames_.size() + keptWhole_ < maximumDepth_) return true;
    error_.kind = fmt::format("nested deeper than {} levels", maximumDepth_);
    error_.description = "the JSON text is " + error_.kind;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> builder_;
  std::size_t maximumDepth_;
  const JsonReader::Selection* selection_;
  std::vector<bool> frames_;       // the selected containers open, true for an array
  std::vector<std::string> path_;  // where the innermost of them is
  std::string pendingKey_;
  bool started_ = false;
  std::size_t skipped_ = 0;    // levels open inside a dropped value
  std::size_t keptWhole_ = 0;  // levels open inside a value kept whole
  JsonReadError error_;
};

std::expected<Json, JsonReadError> read(std::string_view text, std::size_t maximumDepth,
                                        const JsonReader::Selection* selection) {
  Json result;
  SelectingBuilder builder(result, maximumDepth, selection);
  // A failed parse may leave a half-built result, which is dropped here in favour of the error.
  if (!Json::sax_parse(text, &builder)) return std::unexpected(builder.error());
  return result;
}

}  // namespace

std::expected<nlohmann::json, JsonReadError> JsonReader::parse(std::string_view text,
                                                               std::size_t maximumDepth) {
  return read(text, maximumDepth, nullptr);
}

std::expected<nlohmann::json, JsonReadError> JsonReader::parseSelected(std::string_view text,
                                                                       const Selection& keep,
                                                                       std::size_t maximumDepth) {
  return read(text, maximumDepth, &keep);
}

}  // namespace zv
