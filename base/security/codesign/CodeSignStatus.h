#pragma once

#include <cstdint>

namespace zv {

// The results of the code-signature checks, as the platform's code-signing statuses, so that
// callers that act on a particular status (and the texts of secErrorDescription) keep working.
using CodeSignStatus = std::int32_t;

inline constexpr CodeSignStatus kCodeSignValid = 0;
inline constexpr CodeSignStatus kCodeSignStaticCodeNotFound = -67068;
inline constexpr CodeSignStatus kCodeSignUnsigned = -67062;
inline constexpr CodeSignStatus kCodeSignSignatureFailed = -67061;
inline constexpr CodeSignStatus kCodeSignInfoPlistFailed = -67030;
inline constexpr CodeSignStatus kCodeSignUnsupportedDigestAlgorithm = -67000;
inline constexpr CodeSignStatus kCodeSignSignatureUntrusted = -66996;

}  // namespace zv
