#pragma once

namespace zv {

// How a session judges the certificate of the one host it serves.
enum class ServerTrust {
  // Any certificate is accepted: only where the configuration explicitly says 0.
  Disabled,
  // The chain must lead to an authority of the trust bundle and name the requested host.
  ValidateChainAndHost,
};

}  // namespace zv
