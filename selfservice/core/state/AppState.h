#pragma once

#include <memory>

#include "selfservice/core/authorization/Authorizer.h"
#include "selfservice/core/link/TrelvanLink.h"
#include "selfservice/core/state/AgentInfo.h"

namespace wrenfield {

// The application's authorization and its link to the user application, on the main
// executor. It is itself the authorization the screens use, forwarding to its Authorizer, and
// stores each status that Trelvan pushes into the AgentInfo once that is set (a push before
// then is dropped).
class AppState : public AuthorizationProtocol {
 public:
  AppState(std::shared_ptr<Authorizer> auth, std::shared_ptr<TrelvanLink> link);
  ~AppState() override;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::shared_ptr<AgentInfo>& agentInfo() const { return agentInfo_; }
  void setAgentInfo(std::shared_ptr<AgentInfo> agentInfo) { agentInfo_ = std::move(agentInfo); }
  Authorizer& auth() const { return *auth_; }
  TrelvanLink& link() const { return *link_; }

  void initAuthorization() override { auth_->initAuthorization(); }
  void destroyAuthorization() override { auth_->destroyAuthorization(); }
  void authorize(Completion completion) override { auth_->authorize(std::move(completion)); }

 private:
  std::shared_ptr<Authorizer> auth_;
  std::shared_ptr<TrelvanLink> link_;
  std::shared_ptr<AgentInfo> agentInfo_;
};

// The application's two state objects and its reactions to the window: a phase change of the
// scene (active: a new authorization period; background: the authorization is wiped) and the
// window's content being shown (the link is set up and the configuration followed) or hidden
// (both are cancelled). Every hook runs on the main executor.
class WrenfieldApp {
 public:
  enum class ScenePhase { active, inactive, background };

  WrenfieldApp(std::shared_ptr<AgentInfo> agentInfo, std::shared_ptr<AppState> appState);

  AgentInfo& agentInfo() const { return *agentInfo_; }
  AppState& appState() const { return *appState_; }

  void scenePhaseChanged(ScenePhase phase);
  void contentShown();
  void contentHidden();

 private:
  std::shared_ptr<AgentInfo> agentInfo_;
  std::shared_ptr<AppState> appState_;
};

}  // namespace wrenfield
