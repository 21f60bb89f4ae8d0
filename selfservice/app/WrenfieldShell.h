#pragma once

#include <QUrl>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config/util/ObservableProperty.h"
#include "selfservice/app/screens/CoreCalls.h"
#include "selfservice/app/screens/ShellContext.h"
#include "selfservice/app/widgets/Beeper.h"
#include "selfservice/app/widgets/SecuredButton.h"
#include "selfservice/app/window/WrenfieldWindow.h"
#include "selfservice/core/state/AppState.h"

namespace wrenfield::shell {

// The application put together: the core's state objects on the main executor (Qt's loop), the
// window over them, and the window's reactions handed to the core: shown (active) starts a new
// authorization period, the link and the load; minimised or hidden (background) wipes the
// authorization and stops both. The program, its snapshot tool and the tests build it alike,
// through start(), which refuses a missing dependency by name.
class WrenfieldShell {
 public:
  struct Options {
    std::string appName = "Wrenfield";
    Authorizer::Options authorization = Authorizer::Options::forThisProcess();
    AgentInfoOptions agentInfo;
    LinkSettings link = LinkSettings::fromSettings();
    // Asks for an administrator's name and password; by default the window's dialog.
    std::shared_ptr<CredentialPrompt> prompt;
    // By default the desktop's.
    std::shared_ptr<Beeper> beeper;
    std::function<void(const QUrl&)> openUrl;
    DisplayLocale locale = DisplayLocale::current();

    // The first dependency that is missing, by name (the prompt, the beeper and the link
    // opener have defaults).
    std::optional<std::string> missing() const;
  };

  // The shell, or why it cannot start: "Wrenfield cannot start: <what> is missing".
  static std::expected<std::unique_ptr<WrenfieldShell>, std::string> start(MainExecutor main,
                                                                           Options options);
  ~WrenfieldShell();
  WrenfieldShell(const WrenfieldShell&) = delete;
  WrenfieldShell& operator=(const WrenfieldShell&) = delete;

  WrenfieldWindow& window() const { return *window_; }
  AgentInfo& agentInfo() const { return *agentInfo_; }
  AppState& appState() const { return *appState_; }
  WrenfieldApp& app() { return *app_; }
  const RefusalPresenter& refusals() const { return *refusals_; }
  const ShellContext& context() const { return *context_; }

 private:
  WrenfieldShell(MainExecutor main, Options options);
  QWidget* makeDetail(const SidebarSelection& selection);

  MainExecutor main_;
  std::shared_ptr<Beeper> beeper_;
  std::unique_ptr<RefusalPresenter> refusals_;
  std::shared_ptr<AgentInfo> agentInfo_;
  std::shared_ptr<AppState> appState_;
  std::unique_ptr<WrenfieldApp> app_;
  std::unique_ptr<CoreCalls> core_;
  std::unique_ptr<ShellContext> context_;
  std::unique_ptr<WrenfieldWindow> window_;
  std::vector<zv::PropertyObservation> observations_;
};

}  // namespace wrenfield::shell
