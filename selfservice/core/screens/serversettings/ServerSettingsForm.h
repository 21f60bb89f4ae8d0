#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "selfservice/core/screens/command/Completion.h"
#include "selfservice/core/text/StyledText.h"

namespace wrenfield {

// Whether the text holds an acceptable server URL: a search (not a whole-text match) with the
// server URL pattern, whose "^" and "$" hold at line breaks and whose "." matches any character.
// A match that runs out of its time limit is not acceptable.
bool isServerUrlAcceptable(std::string_view url);
// Whether the text is an acceptable install code: empty, or ending in three groups of four ASCII
// letters or Unicode digits, optionally joined by hyphens.
bool validateInstallCode(std::string_view installCode);

// The server settings dialog's two fields and their checks. Each flag follows its field's text
// and changes only when that text does; Save is enabled only when both are acceptable.
class ServerSettingsForm {
 public:
  // Filled when the dialog appears, from the agent's current settings.
  void appear(const std::optional<std::string>& baseUrl,
              const std::optional<std::string>& installCode);
  void setUrl(std::string url);
  void setInstallCode(std::string installCode);

  const std::string& url() const { return url_; }
  const std::string& installCode() const { return installCode_; }
  bool isUrlValid() const { return isUrlValid_; }
  bool isInstallCodeValid() const { return isInstallCodeValid_; }
  bool saveEnabled() const { return isUrlValid_ && isInstallCodeValid_; }

  // What Save sends: each field as typed, or absent when empty (the daemon then keeps its value).
  struct SaveArguments {
    std::optional<std::string> url;
    std::optional<std::string> installCode;
    bool operator==(const SaveArguments&) const = default;
  };
  SaveArguments saveArguments() const;

 private:
  std::string url_;
  std::string installCode_;
  bool isUrlValid_ = false;
  bool isInstallCodeValid_ = true;
};

// The output of Save for the daemon's reply.
StyledText saveOutcome(Reply reply);

inline constexpr std::string_view kServerUrlLabel = "Server URL:";
inline constexpr std::string_view kInstallCodeLabel = "Install Code:";
inline constexpr std::string_view kInstallCodePlaceholder =
    "Optional, only needed when the agent's Install Code has been revoked";
inline constexpr std::string_view kSaveTitle = "Save";
inline constexpr std::string_view kSaveProgressTitle = "Saving server configuration...";

}  // namespace wrenfield
