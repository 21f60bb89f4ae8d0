#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zv::fileinventory {

// The one text form under which the file hash database stores and finds a folder: "file://",
// the percent-encoded path (every byte outside the letters, digits and "-._~!$&'()*+,;=:@/" as
// "%XX", so names that are not UTF-8 survive), and "/" after a folder's path.
std::string fileUrlText(std::string_view path, bool isDirectory);

// The path of such a text, without the folder's final "/" (except for the root); nothing for a
// text that is not a "file://" URL of an absolute path or holds a broken escape.
std::optional<std::string> filePathOfUrl(std::string_view url);

}  // namespace zv::fileinventory
