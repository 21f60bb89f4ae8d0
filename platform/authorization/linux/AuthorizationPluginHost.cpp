/*
 * Loads an authorization plug-in as a shared library, exchanges function tables with it and runs
 * its mechanisms, each in a Session. The address of a session's Engine is the reference the
 * plug-in passes back, and the callbacks use it to reach hints, context and result. invoke starts
 * the mechanism, setResult stores its answer and wakes waitForResult. The two exported functions
 * at the end serve the plug-in's credential window and find their session through liveSessions.
 * Where both locks are needed, sessionsMutex is taken before the engine's mutex.
 */
#include "platform/authorization/linux/AuthorizationPluginHost.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace platform {

// What host and plug-in share for one mechanism. The mutex guards the values, the result and the
// two host functions, since callbacks may come from another thread than the waiting one. The
// plug-in holds its address, so it must not move while the mechanism exists.
struct AuthorizationPluginHost::Session::Engine {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> hints;
  std::map<std::string, std::pair<ZvAuthContextFlags, std::vector<std::uint8_t>>, std::less<>>
      context;
  // Values handed out stay valid until the same key is set again.
  std::map<std::string, ZvAuthValue, std::less<>> handedOut;
  std::optional<ZvAuthResult> result;
  bool deactivated = false;
  // Shared pointers, so a question can copy one under the lock and go on using it after the lock
  // is released.
  std::shared_ptr<CredentialAsker> asker;
  std::shared_ptr<AdministratorCheck> administratorCheck;
  const ZvAuthPluginInterface* interface = nullptr;
  ZvAuthMechanismRef mechanism = nullptr;
};

namespace {

using Engine = AuthorizationPluginHost::Session::Engine;

// The sessions whose engine reference a plug-in may still name, so a window's question for a
// session that is gone finds nothing instead of freed memory.
std::mutex sessionsMutex;
// Guarded by sessionsMutex. Addresses are only compared here, so a stale reference can be looked
// up without being read.
std::set<const void*> liveSessions;

// Removes the const the C interface adds. Nothing is checked, so the caller must know that the
// engine still exists.
Engine* engineOf(ZvAuthEngineRef ref) { return static_cast<Engine*>(const_cast<void*>(ref)); }

ZvAuthStatus setResult(ZvAuthEngineRef ref, ZvAuthResult result) {
  auto* engine = engineOf(ref);
  std::lock_guard lock(engine->mutex);
  // A second answer is refused and the first one stands.
  if (engine->result) return kZvAuthInternal;  // one result a mechanism
  engine->result = result;
  engine->changed.notify_all();
  return kZvAuthSuccess;
}

ZvAuthStatus requestInterrupt(ZvAuthEngineRef) { return kZvAuthSuccess; }

ZvAuthStatus didDeactivate(ZvAuthEngineRef ref) {
  auto* engine = engineOf(ref);
  std::lock_guard lock(engine->mutex);
  engine->deactivated = true;
  engine->changed.notify_all();
  return kZvAuthSuccess;
}

// Call with the engine's mutex held. The entry points at the stored bytes without copying them,
// and map nodes do not move, so the returned pointer survives the addition of other keys. A hint
// "user" is filed as "v:user" and a context value "user" as "v:c:user", so these two do not
// overwrite each other.
const ZvAuthValue* handOut(Engine& engine, const char* key, std::vector<std::uint8_t>& bytes) {
  auto& value = engine.handedOut[std::string("v:") + key];
  value = ZvAuthValue{bytes.size(), bytes.data()};
  return &value;
}

ZvAuthStatus getHintValue(ZvAuthEngineRef ref, const char* key, const ZvAuthValue** value) {
  auto* engine = engineOf(ref);
  if (!key || !value) return kZvAuthInternal;
  std::lock_guard lock(engine->mutex);
  auto found = engine->hints.find(key);
  // An unknown key is reported as an error, and the caller's pointer is left unwritten.
  if (found == engine->hints.end()) return kZvAuthInternal;
  *value = handOut(*engine, key, found->second);
  return kZvAuthSuccess;
}

ZvAuthStatus setHintValue(ZvAuthEngineRef ref, const char* key, const ZvAuthValue* value) {
  auto* engine = engineOf(ref);
  // A null data pointer is accepted only with length 0, which stores an empty value.
  if (!key || !value || (value->length && !value->data)) return kZvAuthInternal;
  std::lock_guard lock(engine->mutex);
  auto* bytes = static_cast<const std::uint8_t*>(value->data);
  // The bytes are copied, so the plug-in may release its own afterwards. Setting the key again
  // invalidates what getHintValue gave out for it before.
  engine->hints[key] = std::vector<std::uint8_t>(bytes, bytes + value->length);
  return kZvAuthSuccess;
}

ZvAuthStatus getContextValue(ZvAuthEngineRef ref, const char* key, ZvAuthContextFlags* flags,
                             const ZvAuthValue** value) {
  auto* engine = engineOf(ref);
  if (!key || !value) return kZvAuthInternal;
  std::lock_guard lock(engine->mutex);
  auto found = engine->context.find(key);
  if (found == engine->context.end()) return kZvAuthInternal;
  // The flags are optional for the caller, unlike the value.
  if (flags) *flags = found->second.first;
  *value = handOut(*engine, (std::string("c:") + key).c_str(), found->second.second);
  return kZvAuthSuccess;
}

ZvAuthStatus setContextValue(ZvAuthEngineRef ref, const char* key, ZvAuthContextFlags flags,
                             const ZvAuthValue* value) {
  auto* engine = engineOf(ref);
  if (!key || !value || (value->length && !value->data)) return kZvAuthInternal;
  std::lock_guard lock(engine->mutex);
  auto* bytes = static_cast<const std::uint8_t*>(value->data);
  engine->context[key] = {flags, std::vector<std::uint8_t>(bytes, bytes + value->length)};
  return kZvAuthSuccess;
}

ZvAuthStatus getArguments(ZvAuthEngineRef, const ZvAuthValueVector** arguments) {
  // Static, because the plug-in receives a pointer to it that must stay valid after the return.
  static const ZvAuthValueVector none{0, nullptr};
  if (!arguments) return kZvAuthInternal;
  *arguments = &none;
  return kZvAuthSuccess;
}

// The engine reference doubles as the session id, so each Session has its own.
ZvAuthStatus getSessionId(ZvAuthEngineRef ref, ZvAuthSessionId* session) {
  if (!session) return kZvAuthInternal;
  *session = const_cast<void*>(ref);
  return kZvAuthSuccess;
}

// Filled by position: the order must match ZvAuthEngineCallbacks, with the version first. One
// table serves every plug-in, as the engine comes with each call.
const ZvAuthEngineCallbacks kCallbacks = {0,
                                          setResult,
                                          requestInterrupt,
                                          didDeactivate,
                                          getContextValue,
                                          setContextValue,
                                          getHintValue,
                                          setHintValue,
                                          getArguments,
                                          getSessionId};

// Only root may be able to change the file or any folder above it.
std::optional<std::string> whyUnsafe(const struct stat& info, const std::filesystem::path& path) {
  if (info.st_uid != 0) return path.string() + " is not owned by root";
  if (info.st_mode & (S_IWGRP | S_IWOTH)) return path.string() + " is writable by others";
  return std::nullopt;
}

// Expects an absolute path: a relative one runs out at its first component, and the folders above
// that would go unchecked. For "/usr/lib/x.so" it looks at "/usr/lib", "/usr" and "/".
std::optional<std::string> whyFoldersUnsafe(const std::filesystem::path& file) {
  for (auto folder = file.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return folder.string() + " cannot be read";
    // A sticky folder (as /tmp) still lets nobody else replace root's entries.
    if (!(info.st_mode & S_ISVTX))
      if (auto why = whyUnsafe(info, folder)) return why;
    // The parent of the root is the root itself, so without this the loop would not end.
    if (folder == folder.root_path()) break;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<AuthorizationPluginHost>, std::string> AuthorizationPluginHost::load(
    const std::filesystem::path& file, LoadOptions options) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(file.string() + ": " + ::strerror(errno));
  struct stat info {};
  // Asked of the descriptor, so the answers concern the very file that is loaded below.
  const bool statted = ::fstat(fd, &info) == 0;
  std::optional<std::string> why;
  if (!statted || !S_ISREG(info.st_mode)) why = file.string() + " is not a regular file";
  if (!why && options.requireRootOwned) why = whyUnsafe(info, file);
  if (!why && options.requireRootOwned) why = whyFoldersUnsafe(std::filesystem::absolute(file));
  if (why) {
    ::close(fd);
    return std::unexpected("The plug-in is not loaded: " + *why);
  }
  // Loaded through the descriptor checked above, not by a path someone could swap.
  const auto byDescriptor = "/proc/self/fd/" + std::to_string(fd);
  // RTLD_NOW makes unresolved functions fail here and not in the middle of a later call;
  // RTLD_LOCAL keeps the plug-in's symbols from resolving references in libraries loaded
  // afterwards. The mapping outlasts the descriptor, which can be closed at once.
  void* library = ::dlopen(byDescriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (!library) return std::unexpected(std::string("The plug-in does not load: ") + ::dlerror());
  auto create =
      reinterpret_cast<ZvAuthPluginCreateFunction>(::dlsym(library, ZV_AUTH_PLUGIN_CREATE_SYMBOL));
  std::unique_ptr<AuthorizationPluginHost> host(new AuthorizationPluginHost());
  // Handed to the host before the checks that follow, so each failing return closes the library
  // through the destructor.
  host->library_ = library;
  if (!create)
    return std::unexpected("The plug-in has no entry point " ZV_AUTH_PLUGIN_CREATE_SYMBOL);
  const ZvAuthStatus status = create(&kCallbacks, &host->plugin_, &host->interface_);
  // The status in this message can be 0, when the plug-in reported success but gave no table or
  // one of another version.
  if (status != kZvAuthSuccess || !host->interface_ || host->interface_->version != 0)
    return std::unexpected("The plug-in refused to start: status " + std::to_string(status));
  return host;
}

// The plug-in is destroyed before its code is unloaded. Sessions must be gone before that, because
// their destructor calls into the same library.
AuthorizationPluginHost::~AuthorizationPluginHost() {
  if (plugin_ && interface_) interface_->pluginDestroy(plugin_);
  if (library_) ::dlclose(library_);
}

std::expected<std::unique_ptr<AuthorizationPluginHost::Session>, ZvAuthStatus>
AuthorizationPluginHost::createMechanism(const std::string& mechanismId,
                                         const std::map<std::string, std::string>& hints) {
  std::unique_ptr<Session> session(new Session());
  session->engine_ = std::make_unique<Session::Engine>();
  auto& engine = *session->engine_;
  // Set before the mechanism is created, so that it can read them during its creation. The stored
  // bytes have no terminating zero.
  for (const auto& [key, value] : hints)
    engine.hints[key] = std::vector<std::uint8_t>(value.begin(), value.end());
  engine.interface = interface_;
  {
    std::lock_guard lock(sessionsMutex);
    // Registered before the plug-in learns the reference. If creation fails, the session's
    // destructor takes it out again.
    liveSessions.insert(&engine);
  }
  const ZvAuthStatus status =
      interface_->mechanismCreate(plugin_, &engine, mechanismId.c_str(), &engine.mechanism);
  if (status != kZvAuthSuccess) {
    // Whatever the plug-in left here after refusing must not reach mechanismDestroy in the
    // destructor.
    engine.mechanism = nullptr;
    return std::unexpected(status);
  }
  return session;
}

// The reference is withdrawn first, so later window questions get 0. The erase also waits for a
// lookup that is still reading the engine. The engine itself outlives mechanismDestroy, which may
// still use the callbacks.
AuthorizationPluginHost::Session::~Session() {
  {
    std::lock_guard lock(sessionsMutex);
    liveSessions.erase(engine_.get());
  }
  if (engine_->mechanism) engine_->interface->mechanismDestroy(engine_->mechanism);
}

// The status tells only whether the call worked; the mechanism's answer comes separately through
// setResult, during this call or later.
ZvAuthStatus AuthorizationPluginHost::Session::invoke() {
  return engine_->interface->mechanismInvoke(engine_->mechanism);
}

// The plug-in confirms through didDeactivate, which deactivated() reports.
ZvAuthStatus AuthorizationPluginHost::Session::deactivate() {
  return engine_->interface->mechanismDeactivate(engine_->mechanism);
}

std::optional<ZvAuthResult> AuthorizationPluginHost::Session::waitForResult(
    std::chrono::milliseconds deadline) {
  std::unique_lock lock(engine_->mutex);
  // The predicate returns at once for a result set before the wait and ignores other wake-ups.
  // Nothing comes back at the deadline, and a result stays in place for later calls.
  engine_->changed.wait_for(lock, deadline, [&] { return engine_->result.has_value(); });
  return engine_->result;
}

bool AuthorizationPluginHost::Session::deactivated() {
  std::lock_guard lock(engine_->mutex);
  return engine_->deactivated;
}

void AuthorizationPluginHost::Session::setCredentialAsker(CredentialAsker asker) {
  std::lock_guard lock(engine_->mutex);
  // Replaces the pointer, not the function behind it, so a question already running keeps the
  // asker it started with.
  engine_->asker = std::make_shared<CredentialAsker>(std::move(asker));
}

void AuthorizationPluginHost::Session::setAdministratorCheck(AdministratorCheck check) {
  std::lock_guard lock(engine_->mutex);
  engine_->administratorCheck = std::make_shared<AdministratorCheck>(std::move(check));
}

}  // namespace platform

using platform::AuthorizationPluginHost;

// What a plug-in's credential window finds in the host (dlsym(RTLD_DEFAULT, ...)).
extern "C" __attribute__((visibility("default"))) int zv_authorization_ask_credentials(
    ZvAuthEngineRef engine, const char* prompt, char* name, std::size_t nameSize, char* password,
    std::size_t passwordSize) {
  std::shared_ptr<AuthorizationPluginHost::CredentialAsker> asker;
  {
    std::lock_guard lock(platform::sessionsMutex);
    // Must come before the engine is read, as the plug-in may name a session that has ended.
    if (!platform::liveSessions.contains(engine)) return 0;
    auto* session = platform::engineOf(engine);
    std::lock_guard sessionLock(session->mutex);
    // Copied so that both locks are free while the requester types; holding them would block other
    // sessions and this engine's callbacks.
    asker = session->asker;
  }
  if (!asker || !*asker || !name || !password || nameSize == 0 || passwordSize == 0) return 0;
  auto given = (*asker)(prompt ? prompt : "");
  if (!given) return 0;
  // Strictly smaller, to leave room for the terminating zero: a nameSize of 8 takes at most 7
  // bytes. Anything longer is refused whole, not cut, and neither buffer is written.
  const bool fits = given->name.size() < nameSize && given->password.size() < passwordSize;
  if (fits) {
    std::memcpy(name, given->name.c_str(), given->name.size() + 1);
    std::memcpy(password, given->password.c_str(), given->password.size() + 1);
  }
  // Outside the branch above, so the host's copy is wiped also when it did not fit.
  explicit_bzero(given->password.data(), given->password.size());
  return fits ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) int zv_authorization_check_administrator(
    ZvAuthEngineRef engine, const char* name, std::size_t nameLength, const char* password,
    std::size_t passwordLength) {
  std::shared_ptr<AuthorizationPluginHost::AdministratorCheck> check;
  {
    // As for the credentials, the function is copied under both locks and called with neither,
    // since a check may take long.
    std::lock_guard lock(platform::sessionsMutex);
    if (!platform::liveSessions.contains(engine)) return 0;
    auto* session = platform::engineOf(engine);
    std::lock_guard sessionLock(session->mutex);
    check = session->administratorCheck;
  }
  if (!check || !*check || !name || !password) return 0;
  // The lengths alone bound the texts, so the plug-in need not end them with a zero byte.
  return (*check)(std::string_view(name, nameLength), std::string_view(password, passwordLength))
             ? 1
             : 0;
}
