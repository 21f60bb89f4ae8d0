#pragma once

#include <filesystem>
#include <string_view>

#include "platform/files/UserFolders.h"

namespace trelvan {

// The user's own settings of the application: a JSON object in the user's configuration folder,
// below the home the account database gives ("~/.config/velmora/Trelvan.json"). A missing,
// unreadable or malformed file, or a value of another type, reads as the default.
class UserDefaults {
 public:
  static constexpr std::string_view kFile = ".config/velmora/Trelvan.json";
  static constexpr std::string_view kAlwaysShowMenuBarIcon = "AlwaysShowMenuBarIcon";
  // The sign-in library's own log in the program's log (false by default), and sign-ins in a
  // private browser session (true by default; the desktop's opener cannot ask for one).
  static constexpr std::string_view kMSALEnableLogging = "MSALEnableLogging";
  static constexpr std::string_view kMSALUsePrivateBrowserSession = "MSALUsePrivateBrowserSession";

  explicit UserDefaults(const platform::UserFolders::Account& account);

  bool boolForKey(std::string_view key, bool defaultValue = false) const;

 private:
  std::filesystem::path file_;
};

}  // namespace trelvan
