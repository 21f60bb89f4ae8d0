#pragma once

#include <string>

namespace qel {

// One mounted volume as the drive-type rules see it.
struct QELMountItem {
  bool local = false;
  bool internal = false;
  bool rootVolume = false;
  bool removableVolume = false;
  std::string volumeName;
  std::string mountPath;
  // "\\host\share…" for a network volume, empty otherwise.
  std::string uncPath;

  bool cdrom() const { return local && internal && rootVolume && removableVolume; }
  bool fixed() const { return local && internal && rootVolume && !removableVolume; }
  bool removable() const { return local && removableVolume && rootVolume && !internal; }
  bool network() const { return rootVolume && !local && !internal && !removableVolume; }

  std::string description() const;
  friend bool operator==(const QELMountItem&, const QELMountItem&) = default;
};

}  // namespace qel
