#pragma once

#include <string>

#include "platform/crypto/OpenSslHandles.h"

// Owning handles for the OpenSSL objects that the security utilities pass around.
namespace zv::openssl {

using namespace platform::openssl;

// The oldest queued OpenSSL error as text (and clears the queue), or `fallback` when none.
std::string takeErrorText(const std::string& fallback = "unknown error");

}  // namespace zv::openssl
