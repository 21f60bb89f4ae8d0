#include "selfservice/core/state/AppState.h"

namespace wrenfield {

AppState::AppState(std::shared_ptr<Authorizer> auth, std::shared_ptr<TrelvanLink> link)
    : auth_(std::move(auth)), link_(std::move(link)) {
  // The link outlives no AppState: the window owns both for the life of the process, and the
  // sink is replaced before an AppState goes.
  link_->setStatusSink([this](const JITModeStatus& status) {
    if (agentInfo_) agentInfo_->jitModeStatus.setWrappedValue(status);
  });
}

AppState::~AppState() { link_->setStatusSink(nullptr); }

WrenfieldApp::WrenfieldApp(std::shared_ptr<AgentInfo> agentInfo, std::shared_ptr<AppState> appState)
    : agentInfo_(std::move(agentInfo)), appState_(std::move(appState)) {}

void WrenfieldApp::scenePhaseChanged(ScenePhase phase) {
  if (phase == ScenePhase::active) appState_->initAuthorization();
  if (phase == ScenePhase::background) appState_->destroyAuthorization();
}

void WrenfieldApp::contentShown() {
  appState_->setAgentInfo(agentInfo_);
  appState_->link().setupDravikConnection();
  agentInfo_->load();
}

void WrenfieldApp::contentHidden() {
  appState_->link().cancel();
  agentInfo_->cancelLoad();
}

}  // namespace wrenfield
