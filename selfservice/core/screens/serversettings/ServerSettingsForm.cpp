#include "selfservice/core/screens/serversettings/ServerSettingsForm.h"

#include <cstdlib>

#include "base/contracts/regex/ServerRegex.h"

namespace wrenfield {

namespace {

// Used exactly as written: the dot before the last two or three letters is not escaped (it takes
// any character), and the install code is anchored only at its end.
constexpr std::string_view kUrlPattern =
    R"(^(?:http|https)://[a-zA-Z\d\-.]+.[a-zA-Z]{2,3}(?::[a-zA-Z\d]*)?/?[\w\-./]*$)";
constexpr std::string_view kInstallCodePattern = R"([A-Za-z\d]{4}-?[A-Za-z\d]{4}-?[A-Za-z\d]{4}$)";

zv::ServerRegex compiled(std::string_view pattern) {
  auto regex = zv::ServerRegex::compile(pattern, {.multiLine = true, .dotAll = true});
  // Both patterns are fixed: one that does not compile is a fault of this file.
  if (!regex) std::abort();
  return std::move(*regex);
}

bool searchFinds(const zv::ServerRegex& regex, std::string_view text) {
  const auto found = regex.findsMatch(text);
  return found && *found;
}

}  // namespace

bool isServerUrlAcceptable(std::string_view url) {
  static const zv::ServerRegex regex = compiled(kUrlPattern);
  return searchFinds(regex, url);
}

bool validateInstallCode(std::string_view installCode) {
  static const zv::ServerRegex regex = compiled(kInstallCodePattern);
  return installCode.empty() || searchFinds(regex, installCode);
}

void ServerSettingsForm::appear(const std::optional<std::string>& baseUrl,
                                const std::optional<std::string>& installCode) {
  *this = ServerSettingsForm();
  setUrl(baseUrl.value_or(""));
  setInstallCode(installCode.value_or(""));
}

void ServerSettingsForm::setUrl(std::string url) {
  if (url == url_) return;
  url_ = std::move(url);
  isUrlValid_ = isServerUrlAcceptable(url_);
}

void ServerSettingsForm::setInstallCode(std::string installCode) {
  if (installCode == installCode_) return;
  installCode_ = std::move(installCode);
  isInstallCodeValid_ = validateInstallCode(installCode_);
}

ServerSettingsForm::SaveArguments ServerSettingsForm::saveArguments() const {
  const auto absentWhenEmpty = [](const std::string& text) {
    return text.empty() ? std::nullopt : std::optional(text);
  };
  return {absentWhenEmpty(url_), absentWhenEmpty(installCode_)};
}

StyledText saveOutcome(Reply reply) {
  if (reply.value_or(false)) return StyledText("Server and optional install code are set.");
  return StyledText("Server and optional install code are not set.", ColorRole::red);
}

}  // namespace wrenfield
