/*
 * Checks the options, builds the core objects and the window in dependency order, and connects the
 * two. Phase changes of the window go down to app_, while new client item summaries come up as the
 * list of types the window is given. Detail screens are made on request and keep a reference to
 * context_, so the context has to outlive the window.
 */
#include "selfservice/app/WrenfieldShell.h"

#include "selfservice/app/screens/AdminPrivilegesWidgets.h"
#include "selfservice/app/screens/ClientItemsScreenWidget.h"
#include "selfservice/app/screens/ControlPanelScreenWidget.h"
#include "selfservice/app/screens/GeneralScreenWidget.h"
#include "selfservice/app/widgets/DialogCredentialPrompt.h"

namespace wrenfield::shell {

// Entries are tested in table order and the first absent one is reported. With a user name but no
// version, start() answers "Wrenfield cannot start: the agent state's version is missing".
std::optional<std::string> WrenfieldShell::Options::missing() const {
  const std::pair<const char*, bool> required[] = {
      {"user name", static_cast<bool>(agentInfo.facts.userName)},
      {"version", static_cast<bool>(agentInfo.facts.version)},
      {"computer name", static_cast<bool>(agentInfo.facts.computerName)},
  };
  for (const auto& [name, present] : required)
    if (!present) return std::string("the agent state's ") + name;
  return std::nullopt;
}

std::expected<std::unique_ptr<WrenfieldShell>, std::string> WrenfieldShell::start(MainExecutor main,
                                                                                  Options options) {
  if (!main) return std::unexpected("Wrenfield cannot start: the main executor is missing");
  if (const auto missing = options.missing())
    return std::unexpected("Wrenfield cannot start: " + *missing + " is missing");
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<WrenfieldShell>(new WrenfieldShell(std::move(main), std::move(options)));
}

WrenfieldShell::WrenfieldShell(MainExecutor main, Options options) : main_(std::move(main)) {
  beeper_ = options.beeper ? options.beeper : std::make_shared<SystemBeeper>();
  // window_ is read when the lambda is called, not here, where it is still null.
  const auto window = [this]() -> QWidget* { return window_.get(); };
  refusals_ = std::make_unique<RefusalPresenter>(*beeper_, window);
  auto prompt = options.prompt ? options.prompt : std::make_shared<DialogCredentialPrompt>(window);
  agentInfo_ = AgentInfo::create(main_, options.agentInfo);
  appState_ = std::make_shared<AppState>(
      Authorizer::create(main_, std::move(prompt), options.authorization),
      TrelvanLink::create(main_, options.link));
  app_ = std::make_unique<WrenfieldApp>(agentInfo_, appState_);
  core_ = std::make_unique<CoreCalls>(main_, appState_->auth());
  // Has to follow the objects it is built from and precede the window, whose panel argument
  // already reads it.
  context_ = std::unique_ptr<ShellContext>(new ShellContext{main_, *agentInfo_, *appState_, *core_,
                                                            *refusals_, *beeper_, options.locale});

  WrenfieldWindow::Hooks hooks;
  hooks.makeDetail = [this](const SidebarSelection& selection) { return makeDetail(selection); };
  hooks.phaseChanged = [this](ScenePhase phase) {
    if (phase == ScenePhase::active) {
      app_->scenePhaseChanged(WrenfieldApp::ScenePhase::active);
      app_->contentShown();
    } else {
      app_->scenePhaseChanged(WrenfieldApp::ScenePhase::background);
      app_->contentHidden();
    }
  };
  hooks.openUrl = std::move(options.openUrl);
  window_ = std::make_unique<WrenfieldWindow>(options.appName, std::move(hooks),
                                              new AdminPrivilegesPanel(*context_));

  observations_.push_back(agentInfo_->clientItemSummaries.observe(
      [this](const ClientItemSummaries&, const ClientItemSummaries& summaries) {
        std::vector<zv::ClientItemType> types;
        for (const auto& [type, list] : summaries) types.push_back(type);
        window_->setClientItemTypes(types);
      }));
}

WrenfieldShell::~WrenfieldShell() {
  // The observation goes first because its lambda uses window_. The window is then destroyed while
  // app_, core_ and context_, which its hooks and screens refer to, still exist.
  observations_.clear();
  app_->contentHidden();
  window_.reset();
}

QWidget* WrenfieldShell::makeDetail(const SidebarSelection& selection) {
  if (selection.rootSidebarItem == RootSidebarItem::general)
    return new GeneralScreenWidget(*context_);
  if (selection.rootSidebarItem == RootSidebarItem::controlPanel)
    return new ControlPanelScreenWidget(*context_);
  if (selection.clientItemType)
    return new ClientItemsScreenWidget(*context_, *selection.clientItemType);
  // Reached when the selection is neither fixed screen and carries no item type.
  return nullptr;
}

}  // namespace wrenfield::shell
