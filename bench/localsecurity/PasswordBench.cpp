// Password work of the local security daemon against baselines doing the same work by the same
// means, in the same run, rounds alternating so that a noisy machine hurts both alike:
//
// - the generator at 4 and 14 characters of all four classes, against drawing as many pool
//   characters from the same random source with the same unbiased draw but no acceptance test
//   (the generator's extra cost is the attempts it throws away);
// - a password randomization without the server's authority (the direct road) through the
//   daemon's command, account manager and account files, against the same steps done here:
//   the account files read once, the same draw and encryption, the same chpasswd line. Needs
//   root (chpasswd works on the fixture's root); skipped with a line otherwise.
//
//   localsecurity_password_bench [rounds, default 7]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "base/config/identity/SystemConfig.h"
#include "base/config/names/Constants.h"
#include "base/config/names/DataLoadingType.h"
#include "base/config/settings/AgentConfiguration.h"
#include "base/contracts/resources/RandomizePasswordParameters.h"
#include "base/security/SecurityUtilities.h"
#include "bench/support/BenchArguments.h"
#include "bench/support/Series.h"
#include "localsecurity/manager/MacLocalAccountManager.h"
#include "localsecurity/passwords/PasswordGenerator.h"
#include "localsecurity/passwords/WebEncryptor.h"
#include "localsecurity/randomize/RandomizePasswordCommand.h"
#include "localsecurity/recovery/UnreportedChanges.h"
#include "localsecurity/tests/FakeServiceAccount.h"
#include "platform/directory/DirectorySettings.h"
#include "platform/directory/linux/AccountFileChanges.h"
#include "platform/directory/linux/AccountFilesDirectory.h"
#include "platform/files/AtomicFile.h"
#include "platform/log/LogSystem.h"
#include "platform/process/CommandRunner.h"
#include "platform/root/SystemRoot.h"
#include "testing/support/AgentCertificates.h"
#include "testing/support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace zv;
using namespace zv::localsecurity;

constexpr const char* kAgentId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
constexpr std::string_view kPool =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789~!@#$%^&*()-=+";
constexpr int kUsers = 200;

// As many pool characters as the password has, drawn as the generator draws them.
std::string drawCharacters(std::size_t length) {
  const std::uint64_t range = kPool.size();
  const auto limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % range;
  std::string text;
  text.reserve(length);
  while (text.size() < length) {
    const auto draw = PasswordGenerator::systemRandom();
    if (draw < limit) text.push_back(kPool[draw % range]);
  }
  return text;
}

void report(const char* name, const bench::Series& ratios) {
  std::printf("%-44s ratio min %.3f median %.3f (%zu rounds)\n", name, ratios.min(),
              ratios.median(), ratios.values.size());
}

void benchGenerator(int rounds) {
  for (const int length : {4, 14}) {
    bench::Series ratios;
    for (int round = 0; round < rounds; ++round) {
      const auto generated = bench::secondsPerCall(
          [&] { (void)PasswordGenerator::generateRandomPassword(length, true, true, true, true); },
          0.2);
      const auto drawn = bench::secondsPerCall([&] { (void)drawCharacters(length); }, 0.2);
      ratios.add(generated / drawn);
    }
    report(length == 4 ? "generator, 4 characters / plain draws"
                       : "generator, 14 characters / plain draws",
           ratios);
  }
}

void writeAccounts(const fs::path& folder) {
  fs::create_directories(folder / "etc");
  std::ofstream passwd(folder / "etc/passwd");
  std::ofstream shadow(folder / "etc/shadow");
  std::ofstream group(folder / "etc/group");
  passwd << "root:x:0:0:root:/root:/bin/sh\n";
  shadow << "root:*:19000:0:99999:7:::\n";
  group << "root:x:0:\nsudo:x:27:\n";
  for (int user = 0; user < kUsers; ++user) {
    passwd << "zvbench" << user << ":x:" << 2000 + user << ":100::/home/u:/bin/sh\n";
    shadow << "zvbench" << user << ":!:19000:0:99999:7:::\n";
  }
  std::ofstream(folder / "etc/login.defs") << "ENCRYPT_METHOD SHA512\n";
}

// The same steps as the command's direct road, done here.
bool randomizeDirectly(const fs::path& accounts, const std::string& name,
                       const Certificate& server) {
  const auto passwd = platform::readWholeFile(accounts / "etc/passwd");
  const auto shadow = platform::readWholeFile(accounts / "etc/shadow");
  if (!passwd || !shadow || passwd->find("\n" + name + ":") == std::string::npos) return false;
  auto password = PasswordGenerator::generateRandomPassword(14, true, true, true, true);
  if (!password) return false;
  const auto encrypted =
      SecurityUtilities::encrypt(*password, server, TextEncoding::Utf16LittleEndian);
  if (!encrypted) return false;
  platform::CommandOptions options;
  options.standardInput = name + ":" + *password + "\n";
  const auto ran = platform::runCommand(
      {"/usr/sbin/chpasswd", "--root", accounts.string(), "-c", "SHA512"}, options);
  return ran && ran->exitedWith(0);
}

void benchRandomization(int rounds) {
  if (::geteuid() != 0) {
    std::printf("randomization: skipped (chpasswd on a fixture root needs root)\n");
    return;
  }
  testing_support::TempDir root("localsecurity-password-bench");
  platform::SystemRoot::setRootForTesting(root.path());
  const auto agent = root.path() / "Library/Application Support/Velmora/Agent";
  const auto certificates =
      testing_support::AgentCertificates::create(agent / "Certificates", kAgentId);
  std::ofstream(agent / "agentconfiguration.json") << R"({"agentId": ")" << kAgentId << R"("})";
  const auto accounts = root.path() / "accounts";
  writeAccounts(accounts);
  platform::DirectorySettings::set({.accountRoot = accounts});
  auto directory = std::make_shared<platform::AccountFilesDirectory>(accounts);
  platform::setDirectoryServiceForTesting(directory);
  AgentConfiguration configuration{std::string(Constants::File::agentConfiguration)};
  const auto server = SecurityUtilities::certificateFromPemFile(certificates.certificate);
  auto systemConfig = SystemConfig::make();
  if (!server || !systemConfig) throw std::runtime_error("no certificate or machine facts");
  const auto serviceAccount = std::make_shared<localsecurity_test::FakeServiceAccount>();
  auto manager = MacLocalAccountManager::make(
      *systemConfig, serviceAccount, std::make_shared<platform::AccountFileChanges>(accounts),
      accounts, *directory);
  if (!manager) throw std::runtime_error(manager.error().description);
  const auto encryptor = std::make_shared<MacWebEncryptor>(*server);
  const auto journal =
      std::make_shared<AccountChangeJournal>(agent / AccountChangeJournal::kFolderInAgentDirectory);
  const RandomizePasswordParameters parameters(0, "zvbench100", 14, false, true, true, true, true);

  bench::Series ratios;
  for (int round = 0; round < rounds; ++round) {
    const auto command = bench::secondsPerCall(
        [&] {
          const auto changes = std::make_shared<UnreportedChanges>(
              journal, Uuid::random(), Uuid::random(), DataLoadingType::localSecurity());
          RandomizePasswordCommand randomize(configuration, nullptr, *manager, serviceAccount,
                                             encryptor, Uuid::random(), changes);
          if (!randomize.randomizePassword(parameters)) throw std::runtime_error("not randomized");
          // As when its event is spooled: the change record goes.
          randomize.settle(LocalSecurityCommand::Sent::spooled);
        },
        0.5);
    const auto direct = bench::secondsPerCall(
        [&] {
          if (!randomizeDirectly(accounts, "zvbench100", *server))
            throw std::runtime_error("not set directly");
        },
        0.5);
    ratios.add(command / direct);
  }
  report("randomization (direct road) / same steps", ratios);
}

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = bench::readBenchArguments(
      argc, argv, "localsecurity_password_bench",
      "Times the password generator at 4 and 14 characters against plain draws of as many "
      "characters, and a password randomization on the direct road against the same steps done "
      "directly (as root only: chpasswd works on a fixture root).",
      {{"rounds", "rounds of each comparison", 7}});
  const int rounds = static_cast<int>(arguments.numbers[0]);
  platform::LogSystem::removeAllSinks();
  double load[3] = {};
  if (::getloadavg(load, 3) == 3)
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  benchGenerator(rounds);
  benchRandomization(rounds);
  if (::getloadavg(load, 3) == 3)
    std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}
