#include "base/config/util/JsonReader.h"

#include <fmt/format.h>

namespace zv {
namespace {

using Json = nlohmann::json;

// The library's document builder, with a count of open arrays and objects in front of it.
class DepthLimitedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  DepthLimitedBuilder(Json& result, std::size_t maximumDepth)
      : builder_(result, false), maximumDepth_(maximumDepth) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) {
    return builder_.number_float(value, text);
  }
  bool string(string_t& value) { return builder_.string(value); }
  bool binary(binary_t& value) { return builder_.binary(value); }
  bool key(string_t& value) { return builder_.key(value); }

  bool start_object(std::size_t elements) { return open() && builder_.start_object(elements); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t elements) { return open() && builder_.start_array(elements); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool open() {
    if (++depth_ <= maximumDepth_) return true;
    error_ = fmt::format("the JSON text is nested deeper than {} levels", maximumDepth_);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> builder_;
  std::size_t maximumDepth_;
  std::size_t depth_ = 0;
  std::string error_;
};

}  // namespace

std::expected<nlohmann::json, JsonReadError> JsonReader::parse(std::string_view text,
                                                               std::size_t maximumDepth) {
  Json result;
  DepthLimitedBuilder builder(result, maximumDepth);
  if (!Json::sax_parse(text, &builder)) return std::unexpected(JsonReadError{builder.error()});
  return result;
}

}  // namespace zv
