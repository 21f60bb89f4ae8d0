#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace bench {

// fapolicyd for one benchmark, kept away from the machine's own launches.
//
// Its packaged configuration is not permissive and watches ext4: started with it, it would
// deny every launch it does not trust. So the bench never changes the machine's configuration
// and never starts the daemon there. It moves itself into a private mount namespace first
// (isolateMounts, before any other mount of the bench), and there lays a folder of its own over
// /etc/fapolicyd holding a configuration it writes and then reads back and checks
// ("permissive = 1", "watch_fs = tmpfs,ext4", mount marks only) before every start. fapolicyd
// runs as a child in that namespace, with --permissive as well, marks only that namespace's own
// copies of the tmpfs and ext4 mounts (a bench's launches from its ext4 image too), and dies
// with the bench (parent-death signal); leaving the namespace restores the machine's view on
// every exit path, a crash included.
class FapolicydSession {
 public:
  // Makes every mount of this process private to it. Call before mounting anything.
  static std::expected<void, std::string> isolateMounts();
  // Installs the Debian package when it is missing (without starting its service), writes and
  // checks the configuration.
  static std::expected<std::unique_ptr<FapolicydSession>, std::string> prepare(
      const std::filesystem::path& watchedMount);
  ~FapolicydSession();
  FapolicydSession(const FapolicydSession&) = delete;
  FapolicydSession& operator=(const FapolicydSession&) = delete;

  // Starts the daemon (after checking the configuration again) and waits until it marks the
  // watched mount.
  std::expected<void, std::string> start();
  // The mount start() waits for from now on.
  void watch(const std::filesystem::path& mount) { watchedMount_ = mount; }
  void stop();

 private:
  FapolicydSession(std::filesystem::path folder, std::filesystem::path watchedMount)
      : folder_(std::move(folder)), watchedMount_(std::move(watchedMount)) {}

  std::filesystem::path folder_;
  std::filesystem::path watchedMount_;
  pid_t daemon_ = -1;
  bool bound_ = false;
};

}  // namespace bench
