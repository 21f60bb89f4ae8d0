/*
 * Builds, inside a test root, the accounts and the PAM service that credential checks run against.
 * Ask whyUnavailable first, since install writes the module's path into the service without
 * looking for it. install lays down the account files and the PAM folder, and the two settings
 * files lead readers to them by full path.
 */
#include "testing/support/CredentialFixture.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "testing/support/TempDir.h"

namespace testing_support {

std::optional<std::string> CredentialFixture::whyUnavailable() {
  if (!std::filesystem::exists(kPamMatrix))
    return fmt::format("{} is missing (libpam-wrapper; scripts/install-deps.sh installs it)",
                       kPamMatrix);
  return std::nullopt;
}

void CredentialFixture::install(const std::filesystem::path& root) {
  const auto accounts = root / "var/lib/fixture-accounts";
  writeFile(accounts / "etc/passwd",
            fmt::format("root:x:0:0:root:/root:/bin/bash\n"
                        "{0}:x:2001:2001:Alice:/nonexistent:/bin/sh\n"
                        "{1}:x:2002:2002:Bob:/nonexistent:/bin/sh\n"
                        "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n",
                        kAdministrator, kUser));
  writeFile(accounts / "etc/group",
            fmt::format("root:x:0:\nsudo:x:27:{0}\n{0}:x:2001:\n{1}:x:2002:\n"
                        "nogroup:x:65534:\n",
                        kAdministrator, kUser));
  // The fields * and ! match no password, so these entries let nobody in by password; the working
  // passwords stand in passdb alone.
  writeFile(accounts / "etc/shadow", fmt::format("root:*:19000:0:99999:7:::\n"
                                                 "{0}:!:19000:0:99999:7:::\n"
                                                 "{1}:!:19000:0:99999:7:::\n",
                                                 kAdministrator, kUser));
  ::chmod((accounts / "etc/shadow").c_str(), 0640);
  // Doubled braces come out of fmt as single ones: for the root /tmp/r this gives {"accountRoot":
  // "/tmp/r/var/lib/fixture-accounts"}.
  writeFile(root / "etc/velmora/directory.json",
            fmt::format(R"({{"accountRoot": "{}"}})", accounts.string()));

  const auto pam = root / "etc/velmora/pam.d";
  const auto passdb = pam / "passdb";
  // The third field must equal the name of the service file written below, or pam_matrix finds no
  // entry for the user.
  writeFile(passdb, fmt::format("{}:{}:velmora-agent\n{}:{}:velmora-agent\n", kAdministrator,
                                kAdministratorPassword, kUser, kUserPassword));
  ::chmod(passdb.c_str(), 0600);
  writeFile(pam / "velmora-agent",
            fmt::format("auth required {0} passdb={1}\naccount required {0} passdb={1}\n",
                        kPamMatrix, passdb.string()));
  ::chmod(pam.c_str(), 0755);
  ::chmod((pam / "velmora-agent").c_str(), 0644);
  writeFile(root / "etc/velmora/authorization.json",
            fmt::format(R"({{"pamFolder": "{}"}})", pam.string()));
  for (const auto* file : {"etc/velmora/directory.json", "etc/velmora/authorization.json"})
    ::chmod((root / file).c_str(), 0644);
}

}  // namespace testing_support
