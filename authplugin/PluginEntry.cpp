// The plug-in's C entry points: the engine's only way in.

#include <atomic>
#include <memory>

#include "authplugin/QELEvaluateMechanism.h"
#include "authplugin/QelAuthPlugin.h"
#include "platform/authorization/AuthorizationPlugin.h"
#include "platform/xpc/XpcRuntime.h"

namespace {

// What the engine holds for a mechanism: its share of the mechanism, which answers on other
// threads may still hold after the engine let go.
struct MechanismHandle {
  std::shared_ptr<authplugin::QELEvaluateMechanism> mechanism;
};

// The plug-in objects of this copy. A host that loads the same file twice gets the same copy,
// whose loop and threads the other object still uses.
std::atomic<int> livePlugins = 0;

// The host may unload the plug-in once this returns: nothing of its code may run after it. The
// plug-in ends its own connections (waiting for their readers and handlers) and queues; then,
// once no plug-in object of this copy is left, its connection loop is stopped and every thread
// of its connections joined.
ZvAuthStatus PluginDestroy(ZvAuthPluginRef plugin) {
  delete static_cast<authplugin::QelAuthPlugin*>(plugin);
  if (--livePlugins == 0) platform::XpcRuntime::stop();
  return kZvAuthSuccess;
}

ZvAuthStatus MechanismCreate(ZvAuthPluginRef plugin, ZvAuthEngineRef engine,
                             const char* mechanismId, ZvAuthMechanismRef* mechanism) {
  if (!plugin || !mechanism) return kZvAuthInternal;
  auto created = static_cast<authplugin::QelAuthPlugin*>(plugin)->mechanism(mechanismId, engine);
  if (!created) return kZvAuthInternal;
  *mechanism = new MechanismHandle{std::move(created)};
  return kZvAuthSuccess;
}

ZvAuthStatus MechanismInvoke(ZvAuthMechanismRef mechanism) {
  return static_cast<MechanismHandle*>(mechanism)->mechanism->invoke();
}

ZvAuthStatus MechanismDeactivate(ZvAuthMechanismRef mechanism) {
  return static_cast<MechanismHandle*>(mechanism)->mechanism->deactivate();
}

ZvAuthStatus MechanismDestroy(ZvAuthMechanismRef mechanism) {
  auto* handle = static_cast<MechanismHandle*>(mechanism);
  handle->mechanism->retire();
  delete handle;
  return kZvAuthSuccess;
}

const ZvAuthPluginInterface kPluginInterface = {
    0, PluginDestroy, MechanismCreate, MechanismInvoke, MechanismDeactivate, MechanismDestroy};

}  // namespace

extern "C" ZvAuthStatus AuthorizationPluginCreate(const ZvAuthEngineCallbacks* callbacks,
                                                  ZvAuthPluginRef* plugin,
                                                  const ZvAuthPluginInterface** interface) {
  if (!callbacks || !plugin || !interface) return kZvAuthInternal;
  ++livePlugins;
  *plugin = new authplugin::QelAuthPlugin(callbacks);
  *interface = &kPluginInterface;
  return kZvAuthSuccess;
}
