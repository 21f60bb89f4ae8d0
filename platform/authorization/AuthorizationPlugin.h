#pragma once

// The C interface between the authorization host and a plug-in it loads: the engine's callback
// table handed to the plug-in, the plug-in's entry table handed back, and the one entry point a
// plug-in exports. Plain C types only, so a plug-in built apart (with its own copies of our
// libraries) meets the host through nothing else.

#include <stddef.h>
#include <stdint.h>

extern "C" {

typedef int32_t ZvAuthStatus;
// The answer a mechanism gives the engine.
typedef uint32_t ZvAuthResult;
typedef uint32_t ZvAuthContextFlags;

enum : int32_t { kZvAuthSuccess = 0, kZvAuthInternal = -60008 };
enum : uint32_t { kZvAuthResultAllow = 0, kZvAuthResultDeny = 1, kZvAuthResultUserCanceled = 3 };

// A byte length and the bytes; no terminating zero byte is implied.
typedef struct ZvAuthValue {
  size_t length;
  void* data;
} ZvAuthValue;

typedef struct ZvAuthValueVector {
  uint32_t count;
  ZvAuthValue* values;
} ZvAuthValueVector;

typedef const void* ZvAuthEngineRef;
typedef void* ZvAuthPluginRef;
typedef void* ZvAuthMechanismRef;
typedef void* ZvAuthSessionId;

// The engine's callbacks; each takes the engine's reference of the mechanism first.
typedef struct ZvAuthEngineCallbacks {
  uint32_t version;
  ZvAuthStatus (*setResult)(ZvAuthEngineRef, ZvAuthResult);
  ZvAuthStatus (*requestInterrupt)(ZvAuthEngineRef);
  ZvAuthStatus (*didDeactivate)(ZvAuthEngineRef);
  ZvAuthStatus (*getContextValue)(ZvAuthEngineRef, const char* key, ZvAuthContextFlags* flags,
                                  const ZvAuthValue** value);
  ZvAuthStatus (*setContextValue)(ZvAuthEngineRef, const char* key, ZvAuthContextFlags flags,
                                  const ZvAuthValue* value);
  ZvAuthStatus (*getHintValue)(ZvAuthEngineRef, const char* key, const ZvAuthValue** value);
  ZvAuthStatus (*setHintValue)(ZvAuthEngineRef, const char* key, const ZvAuthValue* value);
  ZvAuthStatus (*getArguments)(ZvAuthEngineRef, const ZvAuthValueVector** arguments);
  ZvAuthStatus (*getSessionId)(ZvAuthEngineRef, ZvAuthSessionId* session);
} ZvAuthEngineCallbacks;

// The plug-in's entries, as the engine calls them after creation.
typedef struct ZvAuthPluginInterface {
  uint32_t version;
  ZvAuthStatus (*pluginDestroy)(ZvAuthPluginRef);
  ZvAuthStatus (*mechanismCreate)(ZvAuthPluginRef, ZvAuthEngineRef, const char* mechanismId,
                                  ZvAuthMechanismRef* mechanism);
  ZvAuthStatus (*mechanismInvoke)(ZvAuthMechanismRef);
  ZvAuthStatus (*mechanismDeactivate)(ZvAuthMechanismRef);
  ZvAuthStatus (*mechanismDestroy)(ZvAuthMechanismRef);
} ZvAuthPluginInterface;

// The only symbol a plug-in exports.
typedef ZvAuthStatus (*ZvAuthPluginCreateFunction)(const ZvAuthEngineCallbacks* callbacks,
                                                   ZvAuthPluginRef* plugin,
                                                   const ZvAuthPluginInterface** interface);
#define ZV_AUTH_PLUGIN_CREATE_SYMBOL "AuthorizationPluginCreate"

// What the host offers a plug-in's credential window, found with dlsym(RTLD_DEFAULT, ...):
// asks the requester for a name and a password (UTF-8, zero-terminated, at most the given
// sizes); returns 1 when given, 0 when the requester cancelled. The caller zeroes both buffers.
typedef int (*ZvAuthAskCredentialsFunction)(ZvAuthEngineRef engine, const char* prompt, char* name,
                                            size_t nameSize, char* password, size_t passwordSize);
#define ZV_AUTH_ASK_CREDENTIALS_SYMBOL "zv_authorization_ask_credentials"
// Whether the name and password, given for the engine's session, are an administrator's: 1
// yes, 0 no. The host knows who asks through the session, and slows that asker's guesses.
typedef int (*ZvAuthCheckAdministratorFunction)(ZvAuthEngineRef engine, const char* name,
                                                size_t nameLength, const char* password,
                                                size_t passwordLength);
#define ZV_AUTH_CHECK_ADMINISTRATOR_SYMBOL "zv_authorization_check_administrator"

}  // extern "C"
