/*
 * Creates the agent's self-signed certificate with openssl and imports it into the key store, and
 * also checks, locks down and removes its files. Creation runs openssl three times on files in one
 * folder, then imports the bundle and tightens the modes, so each step needs the output of the one
 * before. No state is kept between calls: what exists is read afresh from the folder and the key
 * store. Failures come back as an Error case, and the first one ends the operation without undoing
 * earlier steps.
 */
#include "zvcored/core/CertificateUtilities.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <cerrno>
#include <cstring>

#include "base/config/names/Constants.h"
#include "base/security/SecurityUtilities.h"
#include "platform/files/AtomicFile.h"
#include "platform/log/Logger.h"
#include "platform/process/CommandRunner.h"

namespace zv {
namespace {

// An absolute path, so the PATH of the daemon has no say in which openssl runs.
constexpr const char* kOpenssl = "/usr/bin/openssl";
// The export pass phrase reaches openssl on this descriptor, never on its command line.
constexpr int kPassphraseDescriptor = 3;
// What a tool that cannot be started reports, as the command facility does.
constexpr int kNotStartedStatus = 2;

// The logger is built on first use, which keeps it independent of the order in which static
// objects of other source files are set up.
const platform::Logger& certificateUtilitiesLogger() {
  static const platform::Logger instance{std::string(Constants::ZVCore::bundleID),
                                         "certificateutilities"};
  return instance;
}

using Error = CertificateUtilities::Error;

std::filesystem::path fileIn(const std::filesystem::path& folder, std::string_view name) {
  return folder / std::string(name);
}

// Takes the arguments without the program name and by value, since the program is put in front of
// them here. Success means exit status 0 and nothing else; the output is kept only for the error.
std::expected<void, Error> runOpenssl(std::vector<std::string> arguments,
                                      platform::CommandOptions options = {}) {
  arguments.insert(arguments.begin(), kOpenssl);
  // The key is written before any mode can be set on it: only its owner may ever read it.
  options.umask = 077;
  auto result = platform::runCommand(arguments, options);
  if (!result)
    return std::unexpected<Error>(Error::OpensslFailed{kNotStartedStatus, "", result.error()});
  if (!result->exitedWith(0)) {
    // A tool ended by a signal has no exit status of its own, so it gets the shell's convention:
    // signal 9 is reported as 137.
    const int status =
        result->terminatingSignal != 0 ? 128 + result->terminatingSignal : result->exitStatus;
    return std::unexpected<Error>(
        Error::OpensslFailed{status, result->standardOutput, result->standardError});
  }
  return {};
}

std::expected<std::string, Error> hostName() {
  struct utsname names {};
  if (::uname(&names) != 0) return std::unexpected<Error>(Error::UnameFailed{errno});
  return std::string(names.nodename);
}

// The folder is tested first, so a missing folder is not reported as a missing configuration file.
// The error codes are dropped, so a path that cannot be examined counts as not found.
std::expected<void, Error> checkInputs(const std::filesystem::path& folder,
                                       const std::filesystem::path& configFile) {
  std::error_code ignored;
  if (!std::filesystem::is_directory(folder, ignored))
    return std::unexpected<Error>(Error::CertificatesDirectoryNotFound{folder});
  if (!std::filesystem::exists(configFile, ignored))
    return std::unexpected<Error>(Error::ConfigFileNotFound{configFile});
  return {};
}

// Whether a regular file is there; fails when that cannot be told.
std::expected<bool, Error> isRegularFile(const std::filesystem::path& file) {
  std::error_code error;
  // The link itself is examined, not its target, so a symbolic link in place of a file yields
  // false.
  const auto status = std::filesystem::symlink_status(file, error);
  // A missing file can also set the error code, but that is a clear answer, so it goes on to yield
  // false instead of an error.
  if (error && error != std::errc::no_such_file_or_directory)
    return std::unexpected<Error>(
        Error::CertificateUnreadable{file.string() + ": " + error.message()});
  return std::filesystem::is_regular_file(status);
}

}  // namespace

// The visitor has one overload for each case of the variant, so a case added to Error does not
// compile until it has a text here.
std::string CertificateUtilities::Error::description() const {
  struct Describe {
    std::string operator()(const CertificatesDirectoryNotFound& error) const {
      return "The certificates directory (" + error.directory.string() +
             ") was not found; the installer puts its " + std::string(kConfigFileName) + " there.";
    }
    std::string operator()(const ConfigFileNotFound& error) const {
      return "The certificate configuration file (" + error.file.string() + ") was not found.";
    }
    std::string operator()(const UnameFailed& error) const {
      return fmt::format("The uname command exited with status {}: {}", error.error,
                         std::strerror(error.error));
    }
    std::string operator()(const OpensslFailed& error) const {
      return fmt::format("The openssl command exited with status {}; stdout:\n{}\nstderr:\n{}",
                         error.exitCode, error.standardOutput, error.standardError);
    }
    std::string operator()(const SecurityImportFailed& error) const {
      return "The import into the keychain failed: " + error.reason;
    }
    std::string operator()(const FileOperationFailed& error) const {
      return error.path.string() + ": " + error.error.message();
    }
    std::string operator()(const CertificateUnreadable& error) const {
      return "The agent certificate could not be read: " + error.reason;
    }
  };
  return std::visit(Describe{}, value_);
}

// Goes from the files to the key store and stops at the first answer that settles the matter.
// False means that something is absent or does not match; an error means that the question stayed
// open.
std::expected<bool, CertificateUtilities::Error> CertificateUtilities::agentCertificateExists(
    const std::filesystem::path& certificatesDirectory, const std::string& agentId) {
  if (auto inputs =
          checkInputs(certificatesDirectory, fileIn(certificatesDirectory, kConfigFileName));
      !inputs)
    return std::unexpected(inputs.error());
  for (const auto name : {kPrivateKeyFileName, kCertificateFileName, kBundleFileName}) {
    const auto present = isRegularFile(fileIn(certificatesDirectory, name));
    // Passes on either the error or the plain false; only a file that is there lets the loop go
    // on.
    if (!present || !*present) return present;
  }
  const auto identity = SecurityUtilities::findIdentityWithLabel(agentId);
  if (!identity)
    return std::unexpected<Error>(Error::CertificateUnreadable{identity.error().description()});
  if (!*identity) return false;
  const auto certificate = SecurityUtilities::certificateFromPemFile(
      fileIn(certificatesDirectory, kCertificateFileName));
  // Only a failed read is an error. Any other failure to load the certificate falls through to the
  // comparison below and gives false.
  if (!certificate && certificate.error().code() == SecurityError::Code::FileReadFailed)
    return std::unexpected<Error>(Error::CertificateUnreadable{certificate.error().description()});
  // A certificate file that is no certificate, or another one than the key store's, is no set.
  return certificate && certificate->data() == (*identity)->certificate().data();
}

// All three files must exist, as changing the mode of a missing one fails. The modes replace the
// old ones: 0700 for the folder, 0400 for the files.
std::expected<void, CertificateUtilities::Error> CertificateUtilities::setCertFilePermissions(
    const std::filesystem::path& certificatesDirectory) {
  std::error_code error;
  if (!std::filesystem::is_directory(certificatesDirectory, error))
    return std::unexpected<Error>(Error::CertificatesDirectoryNotFound{certificatesDirectory});
  using std::filesystem::perms;
  std::filesystem::permissions(certificatesDirectory, perms::owner_all, error);
  if (error)
    return std::unexpected<Error>(Error::FileOperationFailed{certificatesDirectory, error});
  for (const auto name : {kPrivateKeyFileName, kBundleFileName, kCertificateFileName}) {
    const auto file = fileIn(certificatesDirectory, name);
    // Without write permission even the owner, unless root, cannot reopen the file for writing.
    // Leftover files therefore have to be removed before openssl can make them again, which the
    // folder's own write permission still allows.
    std::filesystem::permissions(file, perms::owner_read, error);
    if (error) return std::unexpected<Error>(Error::FileOperationFailed{file, error});
  }
  return {};
}

std::expected<bool, CertificateUtilities::Error> CertificateUtilities::removeCertificateFiles(
    const std::filesystem::path& certificatesDirectory) {
  bool removedAny = false;
  for (const auto name : {kPrivateKeyFileName, kCertificateFileName, kBundleFileName}) {
    const auto file = fileIn(certificatesDirectory, name);
    std::error_code error;
    // A file that is not there gives false with no error, so calling this on an empty or
    // half-filled folder is fine. A real error ends the loop, with the files before it already
    // gone.
    const bool removed = std::filesystem::remove(file, error);
    if (error) return std::unexpected<Error>(Error::FileOperationFailed{file, error});
    removedAny = removedAny || removed;
  }
  return removedAny;
}

// The key store alone decides whether anything is made; unlike agentCertificateExists, this does
// not look at the files.
std::expected<void, CertificateUtilities::Error> CertificateUtilities::createAgentCertificate(
    const std::filesystem::path& certificatesDirectory, const std::filesystem::path& configFile,
    const std::string& agentId) {
  const auto identity = SecurityUtilities::findIdentityWithLabel(agentId);
  if (!identity)
    return std::unexpected<Error>(Error::CertificateUnreadable{identity.error().description()});
  if (*identity) {
    // An identity without a common name does not count as the agent's, and control falls through
    // to creation.
    if (const auto commonName = (*identity)->certificate().cn()) {
      certificateUtilitiesLogger().info("Existing agent certificate found: {}", *commonName);
      return {};
    }
  }
  certificateUtilitiesLogger().info("Agent certificate not found, creating...");
  if (auto created = createClientCertificate(certificatesDirectory, configFile, agentId); !created)
    return std::unexpected(created.error());
  certificateUtilitiesLogger().info("Created and imported certificate {}.", agentId);
  return {};
}

// Returns at the first failing step and leaves the files made so far in place;
// removeCertificateFiles clears them.
std::expected<std::vector<std::uint8_t>, CertificateUtilities::Error>
CertificateUtilities::createClientCertificate(const std::filesystem::path& certificatesDirectory,
                                              const std::filesystem::path& configFile,
                                              const std::string& agentId) {
  if (auto inputs = checkInputs(certificatesDirectory, configFile); !inputs)
    return std::unexpected(inputs.error());
  const auto keyFile = fileIn(certificatesDirectory, kPrivateKeyFileName).string();
  const auto bundleFile = fileIn(certificatesDirectory, kBundleFileName).string();
  const auto certificateFile = fileIn(certificatesDirectory, kCertificateFileName).string();
  const auto host = hostName();
  if (!host) return std::unexpected(host.error());

  // With -x509 the result is a self-signed certificate instead of a signing request, and -nodes
  // leaves the key unencrypted, so openssl does not stop to ask for a pass phrase. 36500 days is
  // roughly a hundred years.
  if (auto made = runOpenssl({"req", "-new", "-x509", "-days", "36500", "-nodes", "-keyout",
                              keyFile, "-subj", "/CN=" + agentId, "-out", certificateFile,
                              "-config", configFile.string()});
      !made)
    return std::unexpected(made.error());
  // Input and output are the same file: the certificate is rewritten with the host name as its
  // alias. It must still be writable here, one reason why the modes are set last.
  if (auto aliased =
          runOpenssl({"x509", "-in", certificateFile, "-setalias", *host, "-out", certificateFile});
      !aliased)
    return std::unexpected(aliased.error());
  platform::CommandOptions passphrase;
  // openssl reads the pass phrase as one line, so the newline ends it and is not part of it. The
  // import below therefore passes the bare agent id.
  passphrase.extraInputs[kPassphraseDescriptor] = agentId + "\n";
  if (auto bundled = runOpenssl(
          {"pkcs12", "-export", "-clcerts", "-in", certificateFile, "-inkey", keyFile, "-out",
           bundleFile, "-name", agentId, "-passout", "fd:" + std::to_string(kPassphraseDescriptor)},
          passphrase);
      !bundled)
    return std::unexpected(bundled.error());

  auto bundle = platform::readWholeFile(bundleFile, {.followLinks = false});
  if (!bundle)
    return std::unexpected<Error>(Error::FileOperationFailed{bundleFile, bundle.error()});
  // The same bytes serve the import and the return value, so the file is read only once.
  const std::vector<std::uint8_t> bytes(bundle->begin(), bundle->end());
  if (auto imported =
          KeychainUtilities::importPkcs12(bytes, agentId, platform::PreferenceDomain::User);
      !imported)
    return std::unexpected<Error>(Error::SecurityImportFailed{imported.error().description()});
  // Comes after the last openssl run, since the files become read-only. Until then the umask given
  // to openssl keeps new files private. An error here leaves the identity already imported.
  if (auto permissions = setCertFilePermissions(certificatesDirectory); !permissions)
    return std::unexpected(permissions.error());
  return bytes;
}

}  // namespace zv
